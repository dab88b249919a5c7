/*
 * Derives every name a stream goes by from the caller's name, removes a stream's file along with
 * its shared objects, and finds shared objects left behind by streams whose file is gone.
 * RemoveStream takes the companion's name before deleting the file, then removes the slot events.
 * StaleObjects gathers stale companions from Companion and slot events recovered by unescaping
 * listed object names.
 */
#include "uadmmf/names.h"

#include <algorithm>

#include "platform/object_name.h"
#include "platform/platform.h"
#include "platform/shared_list.h"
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
    // An empty name means no companion name could be had, so nothing is removed for it.
    if (!companion.empty()) platform::RemoveShared(companion);
    for (int slot = 0; slot < layout::kSlots; ++slot) platform::RemoveShared(names.SlotEventObject(slot));
    return true;
}

namespace {

bool InFolder(const std::string& file, const std::string& folder) {
    // An empty folder matches every file.
    if (folder.empty()) return true;
    size_t slash = file.rfind('/');
    return slash != std::string::npos && platform::AbsolutePath(file.substr(0, slash + 1)) == folder;
}

// Slot events whose stream is an absolute name without a file: the
// event's name is the stream's and the slot's digit.
void StaleEvents(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out) {
    const std::string events = std::string(platform::kEventPrefix) + ".";
    for (const std::string& name : platform::ListShared(events)) {
        size_t at = name.find(events);
        if (at == std::string::npos) continue;
        std::string event = platform::UnescapeObjectName(name.substr(at + events.size()));
        // Only absolute names ending in a slot digit 0-7 qualify: the event "/tmp/s3" maps back to
        // the file "/tmp/s.#".
        if (event.size() < 2 || event[0] != '/' || event.back() < '0' || event.back() > '7') continue;
        std::string file = event.substr(0, event.size() - 1) + ".#";
        if (!InFolder(file, folder) || platform::FileExists(file) || platform::IsDirectory(file)) continue;
        out.emplace_back(name, file);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> StaleObjects(const std::string& folder, bool remove) {
    auto out = Companion::Stale(folder);
    std::string absolute = folder.empty() ? std::string() : platform::AbsolutePath(folder);
    // A folder that does not resolve to an absolute path yields stale companions only, never
    // events.
    if (folder.empty() || !absolute.empty()) StaleEvents(absolute, out);
    if (remove)
        for (const auto& entry : out) platform::RemoveShared(entry.first);
    return out;
}

}  // namespace tolvane
