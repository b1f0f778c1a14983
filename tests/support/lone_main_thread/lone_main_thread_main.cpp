// A process as a script may leave one behind: in a session of its own,
// ignoring SIGTERM, with a child that ignores it too, and its main thread
// ended (pthread_exit) while another thread runs on. /proc/<pid>/stat shows
// it as a zombie; /proc/<pid>/task shows its live thread.
//
//   lone_main_thread <file>   writes "<pid> <child's pid>\n" into file
//
// Both end by themselves after five minutes, should a test leave them.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::signal(SIGTERM, SIG_IGN);
  ::setsid();
  ::alarm(300);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::alarm(300);
    for (;;) ::pause();
  }
  // Written whole under another name and renamed, so that a reader never
  // sees half of it.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%d %d\n", static_cast<int>(::getpid()), static_cast<int>(child));
  std::fclose(f);
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  if (std::rename(tmp.c_str(), argv[1]) != 0) return 1;
  ::pthread_exit(nullptr);
}
