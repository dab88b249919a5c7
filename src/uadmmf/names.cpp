#include "uadmmf/names.h"

#include <algorithm>

#include "platform/platform.h"
#include "uadmmf/companion.h"
#include "uadmmf/layout.h"

namespace tolvane {

StreamNames::StreamNames(const char* name) : stream_(name != nullptr ? name : "") {
    std::replace(stream_.begin(), stream_.end(), '\\', '/');
}

std::string StreamNames::SlotEventObject(int slot) const { return platform::EventObjectName(SlotEvent(slot)); }

std::string StreamNames::CompanionObject() const { return Companion::ObjectName(File()); }

bool RemoveStream(const StreamNames& names, std::string& err) {
    // Named before the file goes: the companion's name comes from the file's inode.
    const std::string companion = names.CompanionObject();
    if (!platform::RemoveFile(names.File(), err)) return false;
    if (!companion.empty()) platform::RemoveShared(companion);
    for (int slot = 0; slot < layout::kSlots; ++slot) platform::RemoveShared(names.SlotEventObject(slot));
    return true;
}

}  // namespace tolvane
