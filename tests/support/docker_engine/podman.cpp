/*
 * Runs a private Podman engine by building command lines and reading back their status and output.
 * The constructor checks for the two binaries, packs a busybox root into a tarball, imports it and
 * starts the service, in that order, since the service is refused a start until the image exists.
 * The podman command lines take their flags from one helper, so the service and the direct
 * commands work on the same containers and images. Checks and commands that fail during start-up
 * leave their text in problem_.
 */
#include "tests/support/docker_engine/podman.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace quorvand::testsupport {

namespace {

constexpr const char* kBusybox = "/bin/busybox";

// True once something accepts connections on the unix socket at path.
bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit sun_path together with its terminating null byte.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // A socket file without a listener makes connect fail, so the result tells a live service from a
  // leftover file.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

PodmanEngine::PodmanEngine(std::vector<std::string> wrapper) : wrapper_(std::move(wrapper)) {
  namespace fs = std::filesystem;
  // Set before the early returns below, so URL() names the socket even when nothing was started.
  socket_ = (dir_.path() / "p.sock").string();
  if (::access("/usr/bin/podman", X_OK) != 0) {
    problem_ = "podman is not installed (scripts/install-deps installs it)";
    return;
  }
  if (::access(kBusybox, X_OK) != 0) {
    problem_ = "busybox-static is not installed (scripts/install-deps installs it)";
    return;
  }
  installed_ = true;
  // The image: a root holding busybox and the links of the applets the
  // tests run, imported from a tarball.
  fs::path root = dir_.path() / "image";
  fs::create_directories(root / "bin");
  fs::copy_file(kBusybox, root / "bin" / "busybox");
  // The links are relative: each resolves to the busybox beside it, in the temp directory as well
  // as in the container.
  for (const char* applet : {"sh", "sleep", "true", "echo", "cat"}) fs::create_symlink("busybox", root / "bin" / applet);
  fs::create_directories(root / "tmp");
  std::string tarball = (dir_.path() / "image.tar").string();
  // With -C and "." the archive's names are relative to the root, so bin and tmp land at the top
  // of the image.
  auto tar = Run({"/bin/tar", "-C", root.string(), "-cf", tarball, "."});
  if (tar.status != 0) {
    problem_ = "tar: " + tar.err;
    return;
  }
  auto imported = Podman({"import", tarball, image_});
  if (imported.status != 0) {
    problem_ = "podman import: " + imported.out + imported.err;
    return;
  }
  imported_ = true;
  ready_ = StartService();
}

bool PodmanEngine::StartService() {
  if (!imported_) return false;
  if (service_) return true;
  std::vector<std::string> argv = global();
  argv.insert(argv.end(), {"system", "service", "--time=0", "unix://" + socket_});
  service_ = std::make_unique<Process>(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!accepts(socket_)) {
    // A child that has ended will not listen any more, so it is looked at on each round and ends
    // the wait early. Dropping service_ lets a later call start a new process.
    if (service_->Wait(std::chrono::milliseconds(0))) {
      problem_ = "podman system service ended: " + service_->Err();
      service_.reset();
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      problem_ = "podman system service did not listen within 60 s: " + service_->Err();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool PodmanEngine::StopService() {
  if (!service_) return true;
  service_->Signal(SIGTERM);
  // Each signal gets its own 30 s, so the call can take about a minute before it gives up.
  bool ended = service_->Wait(std::chrono::seconds(30)).has_value();
  if (!ended) {
    service_->Signal(SIGKILL);
    ended = service_->Wait(std::chrono::seconds(30)).has_value();
  }
  service_.reset();
  // A service that is gone refuses connections: it may leave its socket
  // file behind, and the next one binds the path again.
  return ended && !accepts(socket_);
}

PodmanEngine::~PodmanEngine() {
  // Containers outlive a stopped service; the command line removes them
  // without it.
  if (imported_) Podman({"rm", "--all", "--force", "--time", "0"});
  if (service_) {
    service_->Signal(SIGTERM);
    if (!service_->Wait(std::chrono::seconds(30))) service_->Signal(SIGKILL);
  }
}

std::vector<std::string> PodmanEngine::global() const {
  std::string d = dir_.path().string();
  // The wrapper goes first, since it is the program that then executes podman with the rest as its
  // arguments.
  std::vector<std::string> argv = wrapper_;
  argv.insert(argv.end(), {"/usr/bin/podman", "--root", d + "/root", "--runroot", d + "/run", "--tmpdir", d + "/tmp",
                           "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs", "--runtime", "runc",
                           "--events-backend", "file"});
  return argv;
}

RunResult PodmanEngine::Podman(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = global();
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  return Run(argv, options);
}

PodmanEngine::Started PodmanEngine::RunContainer(const std::vector<std::string>& options,
                                                 const std::vector<std::string>& command) const {
  std::vector<std::string> args = {"run", "-d"};
  args.insert(args.end(), {"--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096"});
  // Podman reads what stands before the image as options and what follows it as the container's
  // command, so the order of these inserts matters.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image_);
  args.insert(args.end(), command.begin(), command.end());
  auto r = Podman(args);
  Started s;
  if (r.status != 0) {
    s.error = trimmed(r.out + r.err);
    return s;
  }
  s.ok = true;
  std::string out = trimmed(r.out);
  // The id is taken from the last line, whatever is printed before it. For "note", a line feed and
  // "abc", the line feed is at 4 and the id starts at 5. The trim above is needed: with a line
  // feed left at the end, the id would be empty.
  s.id = out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
  return s;
}

RunResult PodmanEngine::RemoveContainer(const std::string& container) const {
  RunResult first = Podman({"rm", "-f", "-t", "0", container});
  if (first.status == 0) return first;
  // Gone, or never there: nothing to wait for.
  if (Podman({"container", "exists", container}).status != 0) return first;
  // Killed and still being reaped: `wait` returns once it has exited
  // (within the command's own bound).
  Podman({"wait", container});
  RunResult again = Podman({"rm", "-f", "-t", "0", container});
  // Both error texts are kept, so a second failure still shows why the first removal gave up.
  again.err = first.err + again.err;
  return again;
}

}  // namespace quorvand::testsupport
