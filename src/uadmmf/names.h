// Every name one stream goes by: its file, its reader slots' events and
// its companion object. The engine, stream removal and tests all ask here.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvane {

class StreamNames {
public:
    // The caller's stream name, a backslash read as a slash; null is "".
    explicit StreamNames(const char* name);

    const std::string& Stream() const { return stream_; }
    std::string File() const { return stream_ + ".#"; }
    // The name of slot's event, as platform::InitEvent takes it.
    std::string SlotEvent(int slot) const { return stream_ + std::to_string(slot); }
    // The shared-memory object that event lives in.
    std::string SlotEventObject(int slot) const;
    // The companion object of the file as it is now; "" when there is no file.
    std::string CompanionObject() const;

private:
    std::string stream_;
};

// Removes the stream file, then its companion and its slots' events; false
// (err says why) when the file cannot be removed, then nothing is.
bool RemoveStream(const StreamNames& names, std::string& err);

// The shared objects of streams whose file is gone (companions, and slot
// events of absolute stream names), of every folder or only of folder's
// streams, each as object name and the stream file it belonged to; each
// removed first when remove.
std::vector<std::pair<std::string, std::string>> StaleObjects(const std::string& folder, bool remove);

}  // namespace tolvane
