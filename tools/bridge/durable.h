// The system calls that make spool files outlive a crash of the machine,
// kept apart from the spool's logic.
#pragma once

#include <cstdio>
#include <string>

namespace tolvane::bridge::durable {

// A second descriptor of an open file, so that one thread can sync it
// while another appends or closes the stream; -1 on failure.
int share(std::FILE* f);
// Each of these returns 0, or the error number of what failed.
// Puts the file's data, and the length that reaches it, on the disk.
int sync_data(int fd);
void close(int fd);
// Syncs the data of a finished file, then closes it (also when the sync failed).
int sync_and_close(std::FILE* f);
// Makes the creation and removal of names in a folder durable.
int sync_folder(const std::string& dir);

}  // namespace tolvane::bridge::durable
