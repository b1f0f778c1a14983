/*
 * Takes a decoded configuration through its checks, stopping at the first failure, then fills in
 * defaults and corrects configured locations that lead through symbolic links. Plain paths go
 * straight to the component resolver, which asks the single-link resolver about one growing prefix
 * after another. Socket addresses are first reduced to a path by the small URL reader and, if that
 * path changes, built up again as a unix address. The record is changed in place, and a location
 * that cannot be resolved keeps its configured value. Link correction has to come last, since it
 * works on the values the earlier steps leave.
 */
#include "configuration/finalize.h"
#include "core/text/numbers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "configuration/configuration.h"
#include "configuration/load.h"
#include "configuration/scripts.h"
#include "configuration/util.h"
#include "core/syserr.h"

namespace quorvand::configuration {
namespace {

// filepath.Join: the non-empty elements joined by "/" and cleaned; "" when
// all are empty.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // An absolute b stays below a: /rootfs and /data/var join to /rootfs//data/var, which cleaning
  // turns into /rootfs/data/var. The link resolver relies on this for absolute targets.
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

// The directory of a path, as filepath.Dir: everything before the last "/",
// cleaned; "." without a "/".
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash itself is kept, so that /x gives "/" and not an empty string.
  return cleanPath(path.substr(0, slash + 1));
}

// The top-level directory a path is confined to: "/" and the second of the
// pieces of the path split at "/" into at most three, when there are three
// and the second is not empty. /rootfs/var/run gives /rootfs; /rootfs and
// //x/y give none.
std::optional<std::string> mountPointOf(std::string_view path) {
  // In /rootfs/var/run the slashes are at 0 and 7, which leaves the six characters of rootfs
  // between them.
  size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view piece = path.substr(first + 1, second - first - 1);
  if (piece.empty()) return std::nullopt;
  return "/" + std::string(piece);
}


// Percent-decodes a URL path; nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" has size 2, so at i = 0 the test 2 >= 2
    // refuses it, while "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = core::text::HexValue(s[i + 1]), lo = core::text::HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For %20 this is 2 * 16 + 0 = 32, a space.
    out += static_cast<char>(hi * 16 + lo);
    // Moves to the second digit; the loop's own increment then steps past it.
    i += 2;
  }
  return out;
}

// With first set, letters alone pass, so "1a:b" has no scheme and is read as a path.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The parts of a URL that a socket address uses.
struct urlParts {
  std::string scheme;    // lower-cased
  std::string hostname;  // host without port and brackets
  std::string path;      // decoded
};

// A small URL reader with the rules of the usual URL parsers for the parts
// used here: no control characters, a scheme of letters, digits, "+", "-"
// and ".", an authority after "//" whose port is all digits, and a path
// whose escapes are well formed. Returns nullopt for what they refuse.
std::optional<urlParts> parseURL(std::string_view raw) {
  // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative and
  // count as control characters.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = raw;
  // The fragment goes before the query is looked for, so a "?" behind the "#" counts as part of
  // the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  urlParts u;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = lowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
      // The loop must end here, because rest has just been shortened and i no longer fits it.
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;  // no scheme: the whole text is a path
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') return u;  // opaque: no host, no path
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Without a slash there is no path; the test also keeps substr from throwing on npos.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // Colons inside brackets belong to the address, so the port can start only after the closing
    // bracket.
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
      // For [::1] close is 4, so three characters from position 1 give ::1.
      host = host.substr(1, close - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // An empty port, as in "host:", passes because the loop has nothing to refuse.
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    u.hostname = std::string(host);
  }
  auto path = unescapePath(rest);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

}  // namespace

// Works on the link itself, hence lstat; links in the directories above the last component are
// followed by the system and stay in the path.
resolvedPath resolveSymlinkPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return {p, std::nullopt};
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    // Saved at once, since the logging call below may change errno.
    int err = errno;
    if (err == ENOENT) logger().Debug().Printf("path does not exist for symlink check: {}", p);
    return {p, core::SysError("lstat", p, err)};
  }
  if (!S_ISLNK(st.st_mode)) return {p, std::nullopt};
  // A link's size is its target's length, but some file systems report 0, hence 255 as a start.
  // The extra byte lets a complete read come out shorter than the buffer.
  std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  ssize_t n;
  for (;;) {
    n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) {
      core::Error cause = core::SysError("readlink", p, errno);
      return {p, core::Error::Wrap(fmt::format("failed to read symlink {}: {}", p, cause.Message()), cause)};
    }
    // readlink cuts a long target without saying so; a completely filled buffer therefore counts
    // as possibly cut, and the read is repeated with twice the room.
    if (static_cast<size_t>(n) < buf.size()) break;
    buf.resize(buf.size() * 2);  // the link changed since lstat
  }
  std::string target(buf.data(), static_cast<size_t>(n));
  logger().Debug().Printf("path {} is a symlink to {}", p, target);

  std::optional<std::string> mount = mountPointOf(p);
  std::string result;
  if (!target.empty() && target.front() == '/') {
    // Cleaned, so that a target such as /../etc cannot pass the check below
    // while pointing outside the mount point.
    result = mount ? joinPath(*mount, target) : target;
  } else {
    // A relative target starts from the link's own directory: /rootfs/a/link to ../c gives
    // /rootfs/c.
    result = joinPath(dirOf(p), target);
  }
  // The slash is part of the comparison so that /rootfs2/x does not pass as lying inside /rootfs;
  // the mount point itself is accepted.
  if (mount && result != *mount && !result.starts_with(*mount + "/")) {
    logger().Warn().Printf("symlink target escapes mount-point {}: path={} target={}; not autocorrecting", *mount, p,
                           target);
    // No error is set, so the component walk carries on with the link left in place.
    return {p, std::nullopt};
  }
  return {result, std::nullopt};
}

resolvedPath resolveSymlinkPathComponents(std::string_view path) {
  if (path.empty() || path.front() != '/') return resolveSymlinkPath(path);
  std::string prefix;
  bool changed = false;
  bool first = true;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view component = path.substr(i, j - i);
    i = j + 1;
    // Doubled and trailing slashes produce empty components, which are dropped from prefix.
    if (component.empty()) continue;
    prefix += '/';
    prefix += component;
    // Skipping it also means that each prefix looked up has at least two components, and so a
    // mount point to be held to.
    if (first) {  // the top-level directory is never replaced
      first = false;
      continue;
    }
    // The prefix already carries earlier corrections. With /rootfs/var linked to /data/var,
    // /rootfs/var/log becomes /rootfs/data/var, and log is then looked up below that.
    resolvedPath r = resolveSymlinkPath(prefix);
    // A component that does not exist yet must not undo the corrections before it; the remaining
    // ones are still appended.
    if (r.err) continue;
    if (r.path != prefix) {
      prefix = std::move(r.path);
      changed = true;
    }
  }
  if (changed) return {prefix, std::nullopt};
  // Returns the text as written, not prefix, which has lost doubled slashes; callers compare the
  // result with their input to detect a change.
  return {std::string(path), std::nullopt};
}

std::optional<std::string> unixSocketPath(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto u = parseURL(value);
  if (!u || u->scheme != "unix") return std::nullopt;
  // An address such as unix:run/x.sock has neither host nor path and gives an empty string, which
  // the resolver returns unchanged, so the value is kept.
  return joinPath(u->hostname, u->path);
}

std::string rewriteSocketURL(std::string_view resolvedPath) { return "unix://" + std::string(resolvedPath); }

void autocorrectSymlinkField(std::string& value, std::string_view name, bool printNotices) {
  resolvedPath r = resolveSymlinkPathComponents(value);
  if (r.err) {
    logger().Debug().Printf("failed to resolve symlink for {}: {}", name, r.err->Message());
    return;
  }
  if (r.path == value) return;
  // Logged before the assignment, while both the old and the new path can still be read.
  if (printNotices) logger().Info().Printf("autocorrected {} from {} to {}", name, value, r.path);
  value = std::move(r.path);
}

void autocorrectSymlinkURLField(std::string& value, std::string_view name, bool printNotices) {
  std::optional<std::string> socket = unixSocketPath(value);
  if (!socket) return;
  resolvedPath r = resolveSymlinkPathComponents(*socket);
  if (r.err) {
    logger().Debug().Printf("failed to resolve symlink for {}: {}", name, r.err->Message());
    return;
  }
  // Compares paths, not addresses, so a value is not rewritten merely because its spelling differs
  // from the form rewriteSocketURL produces.
  if (r.path == *socket) return;
  std::string rewritten = rewriteSocketURL(r.path);
  if (printNotices) logger().Info().Printf("autocorrected {} from {} to {}", name, value, rewritten);
  value = std::move(rewritten);
}

void autocorrectBrokenSymlinkURLField(std::string& value, std::string_view name, bool printNotices) {
  std::optional<std::string> socket = unixSocketPath(value);
  if (!socket) return;
  struct stat st;
  // stat follows links, so success means that the socket is found through the path as it stands.
  if (::stat(socket->c_str(), &st) == 0) return;  // reachable as configured
  resolvedPath r = resolveSymlinkPathComponents(*socket);
  if (r.err || r.path == *socket) return;
  // The corrected path must exist, or one dead address would be replaced by another.
  if (::stat(r.path.c_str(), &st) != 0) {
    logger().Debug().Printf("not autocorrecting {} to {}: {}", name, r.path,
                            core::SysError("stat", r.path, errno).Message());
    return;
  }
  std::string rewritten = rewriteSocketURL(r.path);
  if (printNotices) logger().Info().Printf("autocorrected {} from {} to {}", name, value, rewritten);
  value = std::move(rewritten);
}

void finalizeSymlinks(Configuration& c, bool printNotices) {
  if (c.GeneralKubernetes && !c.GeneralKubernetes->VolumesRootDir.empty())
    autocorrectSymlinkField(c.GeneralKubernetes->VolumesRootDir, "kubernetes.volumesRootDir", printNotices);
  if (c.GeneralContainerd && !c.GeneralContainerd->RuntimePath.empty())
    autocorrectSymlinkField(c.GeneralContainerd->RuntimePath, "containerd.runtimePath", printNotices);
  if (c.GeneralCRIO && !c.GeneralCRIO->URL.empty())
    autocorrectSymlinkURLField(c.GeneralCRIO->URL, "cri-o.url", printNotices);
  if (c.GeneralDocker && !c.GeneralDocker->URL.empty())
    autocorrectBrokenSymlinkURLField(c.GeneralDocker->URL, "docker.url", printNotices);
  if (c.InputContainerFiles && !c.InputContainerFiles->Disabled) {
    if (!c.InputContainerFiles->Path.empty())
      autocorrectSymlinkField(c.InputContainerFiles->Path, "input.files.path", printNotices);
    if (!c.InputContainerFiles->CriOPath.empty())
      autocorrectSymlinkField(c.InputContainerFiles->CriOPath, "input.files.criOPath", printNotices);
  }
}

// A failing step returns at once and leaves the changes of earlier steps in the record, so a
// configuration that failed is only partly completed.
core::Result<void> Configuration::Finalize(bool printNotices) {
  if (!General) return core::Fail("configuration has no [general] section");
  GeneralConfig& g = *General;
  if (auto r = g.validateLogLevels(); !r) return r;
  // Respelling precedes validateFieldNames, which therefore judges the names in their final
  // spelling.
  if (auto r = respellFieldNames(printNotices); !r) return r;
  if (auto r = finalizeMountStats(); !r) return r;
  if (auto r = g.validateFileInputMaxFiles(); !r) return r;
  // The limits are checked for a disabled section too, whereas its intervals further down are not.
  if (InputContainerFiles)
    if (auto r = InputContainerFiles->validateLimits(); !r) return r;
  if (auto r = validateRepeat(); !r) return r;
  if (auto r = validateFold(); !r) return r;
  if (auto r = validatePatterns(); !r) return r;
  if (InputContainerFiles) InputContainerFiles->applyCompressedDefaults();
  if (auto r = g.finalizeDBCleanup(printNotices); !r) return r;
  if (auto r = g.validateEnvironment(); !r) return r;
  if (GeneralKubernetes) {
    if (auto r = GeneralKubernetes->ensureNodeName(); !r) return r;
    GeneralKubernetes->finalizeWatches(printNotices);
  }
  if (InputContainerFiles && !InputContainerFiles->Disabled)
    if (auto r = InputContainerFiles->finalizeIntervals(); !r) return r;
  if (auto r = finalizeInputFiles(printNotices); !r) return r;
  // The macOS statistics interval comes first inside finalizeStatsInputs.
  if (auto r = finalizeStatsInputs(printNotices); !r) return r;
  if (auto r = finalizeSystemdUnits(); !r) return r;
  if (auto r = finalizeScripts(printNotices); !r) return r;
  if (auto r = finalizeDockerAPI(printNotices); !r) return r;
  if (auto r = g.validateDefaultIndexType(); !r) return r;
  if (auto r = finalizeMacOS(); !r) return r;
  if (auto r = finalizeOutputs(printNotices); !r) return r;
  if (auto r = finalizeMetricsRouting(); !r) return r;
  if (auto r = g.validateFieldNames(); !r) return r;
  if (auto r = validatePipes(); !r) return r;
  if (PipeEventCount && !PipeEventCount->Disabled)
    if (auto r = PipeEventCount->finalize(); !r) return r;
  // From here on nothing fails.
  g.noticeAnnotationsSubdomain(printNotices);
  g.applyDefaults(printNotices);
  applyInputOutputDefaults();
  applyDefaultIndexType();
  // Follows the defaults so that it corrects the values those steps leave.
  finalizeSymlinks(*this, printNotices);
  return core::Ok();
}

}  // namespace quorvand::configuration
