#pragma once

// Reading a file that something outside this program names: another process's arguments, an
// assistant's configuration, a path a record holds. Whatever lies at such a path must not stall the
// reader: it is opened without blocking (a FIFO with no writer, a device), refused unless it is a
// regular file before anything is read, and read up to a limit only.

#include <cstddef>
#include <filesystem>
#include <string>

namespace DevavuzIdevadid::OutsideFile {

enum class Links {
  follow,  // a symbolic link is followed (a person's configuration kept in another folder)
  refuse,  // a symbolic link is refused (a path already resolved, checked name by name)
};

// Opens the regular file for reading: O_NONBLOCK, O_CLOEXEC and O_NOCTTY (and O_NOFOLLOW where links
// are refused); the path is looked at before it is opened, and the opened file must be the one looked
// at, so that no FIFO or device is opened at all. The descriptor, or -1 with errno set: ENOENT or
// ENOTDIR when nothing lies there, EINVAL for a file that is not a regular one (ELOOP for a link
// where links are refused), or the error of the look or the open.
int openRegular(const std::filesystem::path& path, Links links);

struct Reading {
  enum class Outcome {
    read,      // `content` holds the whole file
    absent,    // nothing lies at the path (or a folder on the way is missing)
    refused,   // something lies there that is not a regular file, or one larger than the limit, or that
               // cannot be read: nothing can be told of what it would say
  };
  Outcome outcome = Outcome::absent;
  std::string content;
};

// The whole regular file, if it holds at most `limit` bytes.
Reading read(const std::filesystem::path& path, std::size_t limit, Links links = Links::follow);

}  // namespace DevavuzIdevadid::OutsideFile
