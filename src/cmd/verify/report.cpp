/*
 * Builds the verification report in memory and supplies its frame: the order of the blocks, the
 * header, the General block and the line handling. render() runs the blocks one after another on
 * the same object; what they pass to out() goes through appendLine() into buf_, and errorCount()
 * later finds the failures by reading that text back. The General block opens the state database,
 * lends it to the instance ID check and closes it, or tells that check why there is no handle. The
 * runtime blocks must run before those that select nodes and pods, because they leave the client
 * and labels in fields of the report.
 */
#include "cmd/verify/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cmd/verify/client_options.h"
#include "cmd/verify/resolver.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/outputs.h"
#include "core/confined/data_folder.h"
#include "core/database/configuration.h"
#include "core/httpx/client.h"
#include "core/database/errors.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "database/database.h"
#include "internal/version/version.h"
#include "settings/store.h"

namespace quorvand::cmd::verify {
namespace {

namespace fs = std::filesystem;

// The driver configuration the read-only look at the state database is
// registered under; removed again once the handle is closed.
constexpr std::string_view kDBConfiguration = "test";

// A path as messages show it: absolute, or unchanged when it cannot be.
std::string shownPath(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return p;
  std::string s = a.lexically_normal().string();
  // Normalizing keeps a trailing separator, so "/srv/data/" is cut to "/srv/data"; the size test
  // leaves the root "/" whole.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The start of a failed check's line; details and continuations are
// indented further.
constexpr std::string_view kFailedMark = "  x ";
// The indentation of a continuation line: that of a detail.
constexpr std::string_view kContinuation = "    ";

// The lexical clean of a path, without a trailing separator ("." for "").
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = fs::path(p).lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The directory of a cleaned path ("." when it has none).
std::string dirOf(const std::string& clean) {
  // A bare name such as "data" has an empty parent, which stat and access could not use, so it
  // becomes ".".
  fs::path parent = fs::path(clean).parent_path();
  if (parent.empty()) return ".";
  return parent.string();
}

// 0 when the path exists, else the errno of its stat.
int statErrno(const std::string& p) {
  struct stat st {};
  // Callers compare the result with ENOENT alone. Another errno, such as EACCES, does not prove
  // that the path is missing.
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

core::log::Logger& commandLogger() {
  static auto& l = core::log::ForName("");
  return l;
}

bool hasAddress(const std::optional<std::string>& url, const std::map<std::string, std::string>& urls) {
  if (url && !url->empty()) return true;
  for (const auto& [k, v] : urls)
    if (!v.empty()) return true;
  return false;
}

core::Result<void> accessWritable(const std::string& dir) {
  // Creating an entry in a directory needs both write and search permission, hence the two bits
  // together.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return core::Fail(core::SysError("access", dir, errno));
  return core::Ok();
}

verifyReport::verifyReport(std::shared_ptr<const configuration::Configuration> c) : conf(std::move(c)) {}

// Defined here rather than in the header, because destroying resolver_ needs the complete
// systemResolver, which the header only declares.
verifyReport::~verifyReport() = default;

// Recounts from the text on each call, so no block has to keep a counter; a block only has to
// write its check lines in the agreed form.
int verifyReport::errorCount() const {
  int n = 0;
  size_t start = 0;
  const std::string_view text(buf_);
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Both tests are needed. The mark rules out details, whose third character is a space and not
    // "x", even when they quote ": FAILED"; the search rules out x lines with another status.
    if (line.starts_with(kFailedMark) && line.find(": FAILED") != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

// Splits the text at its inner line feeds and indents each following piece. For example, "    err
// = a\r\nb\n" is stored as "    err = a\n    b\n", so a "b" that looked like a check line would
// not be counted.
void verifyReport::appendLine(std::string_view text) {
  // The last line feed ends the line itself; every one before it came with
  // a value.
  size_t end = text.size();
  const bool ended = end > 0 && text[end - 1] == '\n';
  if (ended) --end;
  size_t start = 0;
  while (start <= end) {
    size_t lf = text.find('\n', start);
    // The closing line feed sits at end, outside the range, so a hit there means the last piece
    // has been reached. It is appended without an indentation, and line 'ended' decides whether
    // the feed follows.
    if (lf == std::string_view::npos || lf >= end) {
      buf_.append(text.substr(start, end - start));
      break;
    }
    size_t stop = lf;
    // Drops the carriage return of a CRLF pair. The comparison with start keeps an empty piece
    // from looking at a character before itself.
    if (stop > start && text[stop - 1] == '\r') --stop;
    buf_.append(text.substr(start, stop - start));
    buf_.append("\n");
    buf_.append(kContinuation);
    start = lf + 1;
  }
  if (ended) buf_.push_back('\n');
}

// Each call appends to buf_ without clearing it, so a report object is meant for one rendering.
std::string verifyReport::render() {
  writeHeader();
  verifyDNS();
  verifyGeneral();
  // A section that is absent or has no address gets no block at all, and so cannot add to the
  // error count. The unnamed section comes before the named ones.
  if (conf->OutputSplunk && hasAddress(conf->OutputSplunk->URL, conf->OutputSplunk->URLs))
    verifySplunk("", *conf->OutputSplunk);
  for (const auto& [name, s] : conf->OutputSplunks)
    if (s && hasAddress(s->URL, s->URLs)) verifySplunk(name, *s);
  if (conf->OutputElasticSearch && hasAddress(conf->OutputElasticSearch->Host, conf->OutputElasticSearch->Hosts))
    verifyElasticSearch("", *conf->OutputElasticSearch);
  for (const auto& [name, s] : conf->OutputElasticSearchs)
    if (s && hasAddress(s->Host, s->Hosts)) verifyElasticSearch(name, *s);
  // The runtimes (Kubernetes, Docker, CRI-O, containerd), the host inputs,
  // Prometheus, the journal and the scripts, in that order.
  verifyRuntimes();
  verifyInputFiles();
  verifyInputSystem();
  verifyNetworkPathProc();
  verifyNetworkSocketTablePathProc();
  verifyInputProc();
  verifyInputMount();
  verifyPrometheusURL();
  verifyJournald();
  verifyScripts();
  verifyMacOS();

  // The closing blank line and the total go only into the returned copy; buf_, and with it text(),
  // holds just what the blocks wrote.
  std::string text = buf_ + "\n";
  if (int n = errorCount(); n > 0) text += fmt::format("\nErrors: {}\n", n);
  return text;
}

void verifyReport::run(std::FILE* to) {
  std::string text = render();
  // Written by length, so a NUL byte inside a value does not cut the report short.
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void verifyReport::writeHeader() {
  out("\n");
  out("Version = {}\n", internal::version::Version);
  out("Build date = {}\n", internal::version::BuildDate);
  out("Commit = {}\n", internal::version::CommitString());
  out("Environment = {}\n", conf->General ? conf->General->Environment : std::string());
  if (const internal::fips::State fips = fipsState(); fips.Mode()) {
    out("FIPS 140 enabled = true\n");
    out("FIPS 140 enforced = {}\n", fips.Enforced);
    out("FIPS 140 version = {}\n", fips.Version);
  }
  out("\n");
}

// Without a General section the block ends after one failure, as there is no data path to look at.
// Otherwise the instance ID check runs whether or not a database was opened.
void verifyReport::verifyGeneral() {
  out(" \n");
  out("  General:\n");
  if (!conf->General) {
    out("  x conf: FAILED\n");
    return;
  }
  out("  + conf: OK\n");
  bool notCreatedYet = false;
  auto db = openStateDatabase(conf->General->DataPath, conf->General->Addon, notCreatedYet);
  const core::Context ctx = core::Background();
  if (db) {
    out("  + db-meta: OK\n");
    settings::Store store(*db);
    verifyInstanceID(ctx, &store, notCreatedYet);
    (void)db->Close();
    // Comes after the store's last read and after Close(), since the handle was opened under this
    // name.
    core::database::RemoveConfiguration(kDBConfiguration);
  } else {
    // A null store with notCreatedYet false falls through to the "instanceID is empty" failure, so
    // a database that cannot be opened adds two to the error count, one for db and one for
    // instanceID.
    verifyInstanceID(ctx, nullptr, notCreatedYet);
  }
}

std::optional<core::database::Handle> verifyReport::openStateDatabase(const std::string& dataPath, bool addon,
                                                                      bool& notCreatedYet) {
  // Cleared first, so that every early return leaves it false; only the last outcome below sets
  // it.
  notCreatedYet = false;
  const std::string dbPath = (fs::path(dataPath) / "db").lexically_normal().string();
  // Only ENOENT counts as absent. With EACCES, for example, the code goes on to the open, whose
  // error then explains the failure.
  if (int e = statErrno(dbPath); e != ENOENT) {
    // A folder, a link, a FIFO or another file in the database's place is
    // none to open (the daemon refuses it, and an open could wait on a
    // FIFO): what it is, is the answer.
    if (struct stat st {}; ::lstat(dbPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out("  x db: FAILED\n");
      out("    {} is {}, not the state database file: the daemon does not start with it there; move it away and the "
          "daemon makes a new database (every file is then read from its start once)\n",
          shownPath(dbPath), core::confined::FileKind(st.st_mode));
      return std::nullopt;
    }
    // Through the data path's folder and never through a link in place of
    // the file, as the daemon opens it.
    // The daemon's own integrity check first: a damaged file may still
    // open, and its look-ups then fail one by one.
    std::optional<std::string> damage;
    // Has three outcomes: a handle, an error, or damage set through the captured variable. In the
    // last case the returned "damaged" only ends the lambda early and is not shown, because damage
    // is tested before db.
    auto openDB = [&]() -> core::Result<core::database::Handle> {
      std::string dir = fs::path(dbPath).parent_path().string();
      if (dir.empty()) dir = ".";
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) return core::Fail(core::SysError("open", dir, errno));
      auto folder = std::make_shared<const core::database::Folder>(fd);
      auto checked = database::QuickCheckBeneath(folder, "db", dbPath, true);
      if (!checked) return std::unexpected(checked.error());
      damage = *checked;
      if (damage) return core::Fail("damaged");
      return database::NewBeneath(true, std::move(folder), "db", dbPath, kDBConfiguration);
    };
    auto db = openDB();
    if (damage) {
      out("  x db: FAILED\n");
      out("    {} is damaged ({}): the daemon moves it aside at its next start and makes a new one, and every file "
          "is then read from its start once\n",
          shownPath(dbPath), *damage);
      return std::nullopt;
    }
    if (db) {
      out("  + db: OK\n");
      return std::move(*db);
    }
    // No handle reaches verifyGeneral() on this path, so its own removal would not run. The damage
    // return above needs none, as it leaves before NewBeneath() is called.
    core::database::RemoveConfiguration(kDBConfiguration);
    out("  x db: FAILED\n");
    out("    failed to open db under {} (err = {})\n", dataPath, errForReport(db.error()));
    return std::nullopt;
  }
  // An addon reads a database that another process creates, so a missing file is a failure here
  // and not a first start to wait for.
  if (addon) {
    out("  x db: FAILED\n");
    out("    {} does not exist: the addon reads the database of the DaemonSet on its node, which has not created it, "
        "or does not share this data path\n",
        shownPath(dbPath));
    return std::nullopt;
  }
  // Cleaned before the parent is taken: the parent of "/srv/q/" would be "/srv/q" itself, while
  // that of "/srv/q" is "/srv".
  const std::string clean = cleanPath(dataPath);
  std::string dir = clean;
  // Picks the directory in which something must be created. For "/srv/a/b" that is "/srv/a/b" when
  // it exists, else "/srv/a"; if "/srv/a" is missing too, the check fails and names it.
  if (statErrno(clean) == ENOENT) {
    dir = dirOf(clean);
    if (statErrno(dir) == ENOENT) {
      out("  x db: FAILED\n");
      out("    {} does not exist, and the daemon creates only the last directory of its data path: create {}\n",
          shownPath(dbPath), shownPath(dir));
      return std::nullopt;
    }
  }
  if (auto w = writableDir(dir); !w) {
    out("  x db: FAILED\n");
    out("    {} does not exist, and the daemon cannot create it: {} is not writable (err = {})\n", shownPath(dbPath),
        shownPath(dir), w.error().Message());
    return std::nullopt;
  }
  // The "-" mark keeps this state out of the error count.
  out("  - db: not created yet\n");
  out("    {} does not exist, the daemon creates it when it first starts\n", shownPath(dbPath));
  notCreatedYet = true;
  return std::nullopt;
}

// Returns the ID only after an OK line, and an empty string otherwise. The order of the tests
// matters: "not created yet" must be settled before the empty value is judged, because value is
// empty in that case too.
std::string verifyReport::verifyInstanceID(const core::Context& ctx, settings::Store* store, bool notCreatedYet) {
  std::string value;
  bool absent = false;
  std::optional<core::Error> err;
  if (store != nullptr) {
    auto r = store->GetString(ctx, "instanceID");
    if (r) {
      value = std::move(*r);
    } else if (core::Is(r.error(), core::database::EndOfData)) {
      // No row is the normal state of a database whose ID has not been assigned, unlike a stored
      // but empty ID, which fails below.
      absent = true;
    } else {
      err = r.error();
    }
  }
  if (notCreatedYet || absent) {
    out("  - instanceID: not created yet\n");
    if (conf->General && conf->General->Addon) {
      out("    the DaemonSet on its node assigns it when it first starts\n");
    } else {
      out("    the daemon assigns it when it first starts\n");
    }
    return {};
  }
  if (err) {
    out("  x instanceID: FAILED\n");
    out("    failed to read it from the db (err = {})\n", err->Message());
    return {};
  }
  if (value.empty()) {
    out("  x instanceID: FAILED\n");
    out("    instanceID is empty\n");
    return {};
  }
  out("  + instanceID: OK\n");
  out("    instanceID = {}\n", value);
  return value;
}

// Writes one x line, so a failed request counts once however long its error text is.
void verifyReport::optionsFailed(const std::string& shown, const core::Error& err) {
  out("  x OPTIONS(url={}): FAILED\n", shown);
  out("    verify URL and Token {} (err = {})\n", shown, errForReport(err));
}

// The verdict rests only on whether Do() returned a response; its status and body are not examined
// here, and it is closed at once. A failure goes both to the log and to the report.
bool verifyReport::sendOptions(core::httpx::Client& client, const std::string& shown, bool insecure) {
  core::httpx::ClientRequest req;
  req.Method = "OPTIONS";
  auto resp = client.Do(std::move(req));
  if (!resp) {
    commandLogger().Error().Printf("failed to send OPTIONS request to {}. {}", shown, errForReport(resp.error()));
    optionsFailed(shown, resp.error());
    return false;
  }
  (void)(*resp)->Close();
  // An unverified connection still passes and returns true, but its status text differs from the
  // plain OK.
  if (insecure) {
    out("  + OPTIONS(url={}): {}\n", shown, kUnverifiedOK);
  } else {
    out("  + OPTIONS(url={}): OK\n", shown);
  }
  return true;
}

}  // namespace quorvand::cmd::verify
