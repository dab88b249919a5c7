// The page's files, embedded at build time (assets.cmake); nothing else
// is ever served as a file.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::serve {

struct Asset {
    const char* path;
    const char* type;
    const unsigned char* data;
    size_t size;
};

const Asset* find_asset(std::string_view path);

}  // namespace tolvane::serve
