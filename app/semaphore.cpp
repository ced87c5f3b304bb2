#include "app/semaphore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

constexpr int max_name_attempts = 100;

// Six characters that make a name of this process's temporaries unlikely to be taken.
std::string UniqueSuffix() {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::string suffix(6, 'x');
  for (char& c : suffix) c = letters[random() % (sizeof letters - 1)];
  return suffix;
}

bool Report(diagstream& diag, const std::string& what, const std::string& file) {
  diag << "ERROR: " << what << " " << file << ": " << std::strerror(errno) << "[end-entry]";
  return false;
}

bool WriteAll(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool PublishSemaphore(diagstream& diag, const std::string& target, const std::string& content) {
  // A hidden name, so a watcher of the target's name does not take it for the target.
  const std::size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string stem = dir + "." + base + ".";

  // Created exclusively with mode 0666 less the umask, as any file the user creates: a
  // reader under another account must be able to open the published file.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < max_name_attempts && fd < 0; ++attempt) {
    temporary = stem + UniqueSuffix();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Report(diag, "cannot create the temporary semaphore file", temporary);
  const bool written = WriteAll(fd, content);
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    if (!written) errno = write_errno;
    Report(diag, "cannot write the temporary semaphore file", temporary);
    ::unlink(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    Report(diag, "cannot rename the temporary semaphore file " + temporary + " to", target);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}
