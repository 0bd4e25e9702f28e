#include "work/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "binding/python.h"

namespace velmora {

namespace {
// A PyMutex: a contended writer detaches from the interpreter while it waits.
PyMutex g_lock{};
std::string g_buffer;

void flush_locked() {
  size_t done = 0;
  while (done < g_buffer.size()) {
    ssize_t n = ::write(1, g_buffer.data() + done, g_buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  g_buffer.clear();
}
}  // namespace

void write_stdout_line(std::string_view line) {
  PyMutex_Lock(&g_lock);
  g_buffer.append(line);
  if (!g_buffer.empty() && g_buffer.back() == '\n') flush_locked();
  PyMutex_Unlock(&g_lock);
}

}  // namespace velmora
