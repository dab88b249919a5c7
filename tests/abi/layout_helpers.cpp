// The same checks compiled as C++: the helpers must stay valid in both.
#include "layout_helpers.c"
