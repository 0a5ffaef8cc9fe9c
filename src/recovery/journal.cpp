/*
 * Writes and reads the package journal one checksummed line per record. Escaped, Checksum and Line
 * build a line; Fields undoes them and Take files each record into a JournalContents, which
 * ReadJournal gathers while skipping bad lines. A Journal is made by Start (new file) or Continue
 * (existing file, whose records become carried_), and contents_ mirrors every record it appends.
 * Append writes one line and flushes only when its caller asks for it. Commit, Abandon and Rewrite
 * settle the journal or cut it down to what is still owed, and Remove deletes it, syncing first
 * after a rollback.
 */
#include "recovery/journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "common/os/error.h"
#include "common/os/tree.h"
#include "files/atomic_write.h"
#include "common/os/replace.h"
#include "files/path.h"
#include "files/read_file.h"

namespace kestrane::recovery {
namespace {

// A journal larger than this is not read: no package makes one, and a runaway file must not
// exhaust memory.
constexpr std::size_t kLargestJournal = std::size_t{64} << 20;
// Owner read and write only; open and WriteFileAtomically apply it when they create the file.
constexpr mode_t kJournalMode = 0600;

// The kinds of record, as written.
constexpr std::string_view kPackage = "package";
constexpr std::string_view kExtracted = "extracted";
constexpr std::string_view kBackup = "backup";
constexpr std::string_view kNewPath = "new";
constexpr std::string_view kRename = "rename";
constexpr std::string_view kService = "service";
constexpr std::string_view kCommit = "commit";

// The backslash is escaped too, so that decoding is unambiguous; tab separates fields and line
// feed ends a record, so neither may appear raw. For example, "a<TAB>b" is written as a\tb.
std::string Escaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

// False for an escape that Escaped never writes.
bool Unescape(std::string_view field, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // A backslash that ends the field has nothing to escape and fails.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      default: return false;
    }
  }
  return true;
}

// The checksum of a line's body, as its first eight characters hold it.
std::string Checksum(std::string_view body) {
  // zlib CRC-32 with a zero start value, printed as exactly eight lower-case digits; the buffer of
  // 9 leaves room for the NUL.
  const auto sum = static_cast<unsigned>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  char text[9];
  std::snprintf(text, sizeof text, "%08x", sum);
  return text;
}

// The checksum covers only the body, not itself, the blank or the line feed. For example,
// {"commit"} becomes the checksum of "commit", a blank, "commit" and "\n".
std::string Line(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& field : fields) {
    if (!body.empty()) body += '\t';
    body += Escaped(field);
  }
  return Checksum(body) + " " + body + "\n";
}

// The fields of one line, or an error saying what is wrong with it.
Result<std::vector<std::string>> Fields(std::string_view line) {
  if (line.size() < 9 || line[8] != ' ') return Errorf("no checksum");
  const std::string_view body = line.substr(9);
  // The stored checksum is compared as text, so only the lower-case form Checksum writes matches.
  if (line.substr(0, 8) != Checksum(body)) return Errorf("the checksum does not match");
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Even a body with no tab, empty or not, yields one field, so the result is never empty and Take
  // may read fields[0].
  while (true) {
    const std::size_t tab = body.find('\t', start);
    std::string field;
    if (!Unescape(body.substr(start, tab == std::string_view::npos ? tab : tab - start), field))
      return Errorf("a field holds an unknown escape");
    fields.push_back(std::move(field));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// Adds one record to `contents`; an error says why it cannot be used.
Error Take(const std::vector<std::string>& fields, JournalContents& contents) {
  // count is the number of fields after the kind; every kind demands an exact count, and anything
  // else is rejected as unknown.
  const std::string_view kind = fields[0];
  const std::size_t count = fields.size() - 1;
  // Each field but the kind, including version strings and service actions, must pass
  // files::CheckPath, or the whole record is rejected.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (Error err = files::CheckPath(fields[i])) return err;
  }
  if (kind == kPackage && count == 2) {
    // A later package record replaces an earlier header; the other kinds append in file order,
    // which is the order of recording.
    contents.hasHeader = true;
    contents.header = {fields[1], fields[2]};
  } else if (kind == kExtracted && count == 1) {
    contents.extracted.push_back(fields[1]);
  } else if (kind == kBackup && count == 2) {
    contents.records.backups.push_back({fields[1], fields[2]});
  } else if (kind == kNewPath && count == 1) {
    contents.records.changes.push_back({fields[1], "", true});
  } else if (kind == kRename && count == 3 && (fields[3] == "0" || fields[3] == "1")) {
    contents.records.changes.push_back({fields[1], fields[2], fields[3] == "1"});
  } else if (kind == kService && count == 2) {
    contents.records.services.push_back({fields[1], fields[2]});
  } else if (kind == kCommit && count == 0) {
    contents.committed = true;
  } else {
    return Errorf("unknown record %q with %d fields", kind, count);
  }
  return nullptr;
}

// Gives 2 fields for a new path and 4 for a rename, Undo as "1" or "0", which are the counts and
// values that Take accepts.
std::vector<std::string> ChangeFields(const Change& change) {
  if (!change.IsRename()) return {std::string(kNewPath), change.Path};
  return {std::string(kRename), change.Path, change.RenamedTo, change.Undo ? "1" : "0"};
}

// Every line of a journal holding `contents`.
std::string Text(const JournalContents& contents) {
  // The header line always comes first and the commit line last when present. Reading this text
  // back through Take rebuilds the same contents.
  std::string text = Line({std::string(kPackage), contents.header.name, contents.header.manifestVersion});
  for (const std::string& dir : contents.extracted) text += Line({std::string(kExtracted), dir});
  for (const BackupFile& backup : contents.records.backups)
    text += Line({std::string(kBackup), backup.OldName, backup.NewName});
  for (const Change& change : contents.records.changes) text += Line(ChangeFields(change));
  for (const BackupServices& service : contents.records.services)
    text += Line({std::string(kService), service.Name, service.Action});
  if (contents.committed) text += Line({std::string(kCommit)});
  return text;
}

Result<os::Fd> OpenForAppending(const std::string& path, int flags) {
  // O_APPEND puts every write at the current end of file, even after another open has changed it.
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, kJournalMode));
  if (!fd.valid()) return os::NewPathError("open", path, errno);
  return fd;
}

}  // namespace

std::string JournalFolderOf(const std::string& agentRoot) { return files::JoinPath(agentRoot, kJournalFolder); }

std::string JournalFileName(std::string_view name) {
  std::string file;
  // Reading as unsigned char keeps bytes of 0x80 and above positive, so each prints as exactly two
  // digits; "a b" gives "a%20b.journal".
  for (unsigned char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      file += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      file += hex;
    }
  }
  return file + ".journal";
}

Result<JournalContents> ReadJournal(std::string_view context, const std::string& path) {
  Result<std::string> text = files::ReadWholeFile(path, kLargestJournal);
  if (!text.ok()) return text.error();
  JournalContents contents;
  std::size_t number = 0;
  // number counts lines from 1, damaged ones included, so the log names a line's place in the
  // file. An empty file yields contents with no header.
  for (std::size_t start = 0; start < text->size();) {
    ++number;
    const std::size_t end = text->find('\n', start);
    if (end == std::string::npos) {
      // Only the last write can have been cut short, and its change was never made.
      log::Get().Info(context, "Journal %s: record %d was cut short when the program stopped, ignored", path, number);
      break;
    }
    const std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    Result<std::vector<std::string>> fields = Fields(line);
    // A bad line is logged and skipped without stopping the loop, so one damaged record cannot
    // hide the ones after it.
    Error err = fields.ok() ? Take(*fields, contents) : fields.error();
    if (err) {
      log::Get().Error(context, "KSJournalError", "%s : Journal %s: record %d is damaged and ignored: %v",
                       "KSJournalError", path, number, err);
    }
  }
  return contents;
}

Journal::Journal(std::string path, os::Fd fd, JournalContents contents)
    : path_(std::move(path)), fd_(std::move(fd)), contents_(std::move(contents)) {}

Result<std::unique_ptr<Journal>> Journal::Start(const std::string& path, const JournalHeader& header) {
  if (Error err = os::MakeDirectories(files::DirName(path))) return err;
  // O_TRUNC drops any older journal at the path; the header record is written but not flushed.
  Result<os::Fd> fd = OpenForAppending(path, O_CREAT | O_TRUNC);
  if (!fd.ok()) return fd.error();
  JournalContents contents;
  contents.hasHeader = true;
  contents.header = header;
  std::unique_ptr<Journal> journal(new Journal(path, std::move(*fd), std::move(contents)));
  if (Error err = journal->Append({std::string(kPackage), header.name, header.manifestVersion}, false)) return err;
  return journal;
}

Result<std::unique_ptr<Journal>> Journal::Continue(const std::string& path, JournalContents contents) {
  Result<os::Fd> fd = OpenForAppending(path, 0);
  if (!fd.ok()) return fd.error();
  // The records are copied before contents is moved into the journal, because afterwards they can
  // no longer be read from it.
  Records carried = contents.records;
  std::unique_ptr<Journal> journal(new Journal(path, std::move(*fd), std::move(contents)));
  journal->carried_ = std::move(carried);
  return journal;
}

Error Journal::Append(const std::vector<std::string>& fields, bool flush) {
  const std::string line = Line(fields);
  // One write: a kill leaves the line whole or torn, never two half lines.
  if (Error err = fd_.WriteAll(line, path_)) return err;
  // A crash here leaves the line in the file but unflushed.
  KESTRANE_CRASH_POINT("journal: record written");
  return flush ? Flush() : nullptr;
}

Error Journal::Flush() {
  if (::fdatasync(fd_.get()) != 0) return os::NewPathError("fdatasync", path_, errno);
  // folderFlushed_ limits the folder flush to the first Flush of this object.
  if (!folderFlushed_) {
    if (Error err = os::FlushFolder(files::DirName(path_))) return err;
    folderFlushed_ = true;
  }
  return nullptr;
}

Error Journal::Extracted(const std::string& dir) {
  contents_.extracted.push_back(dir);
  return Append({std::string(kExtracted), dir}, false);
}

Error Journal::Backup(const BackupFile& record) {
  contents_.records.backups.push_back(record);
  return Append({std::string(kBackup), record.OldName, record.NewName}, false);
}

Error Journal::Changing(const Change& change) {
  contents_.records.changes.push_back(change);
  // Only a rename is flushed before its change is made; a new-path record is not.
  return Append(ChangeFields(change), change.IsRename());
}

Error Journal::ActingOn(const BackupServices& service) {
  contents_.records.services.push_back(service);
  return Append({std::string(kService), service.Name, service.Action}, true);
}

Error Journal::Commit(bool flush) {
  contents_.committed = true;
  // settled_ stays false when the commit line could not be written.
  if (Error err = Append({std::string(kCommit)}, flush)) return err;
  settled_ = true;
  return nullptr;
}

Error Journal::Rewrite(const Records& owed) {
  // The header and extraction folders are kept, and committed is cleared because what is owed
  // still has to be undone.
  JournalContents kept = contents_;
  kept.records = owed;
  kept.committed = false;
  if (Error err = files::WriteFileAtomically(path_, Text(kept), kJournalMode)) return err;
  KESTRANE_CRASH_POINT("journal: rewritten");
  // The old descriptor would keep appending to the file that was replaced, so the new one is
  // opened; contents_ and carried_ change only once every step has succeeded.
  Result<os::Fd> fd = OpenForAppending(path_, 0);
  if (!fd.ok()) return fd.error();
  fd_ = std::move(*fd);
  contents_ = std::move(kept);
  carried_ = owed;
  return nullptr;
}

Error Journal::Abandon() {
  // With nothing carried over, the file is left as it is and only marked settled.
  if (carried_.empty()) {
    settled_ = true;
    return nullptr;
  }
  return Rewrite(carried_);
}

Error Journal::Remove() {
  const bool rolledBack = !contents_.committed && !contents_.records.empty();
  // syncfs flushes the whole file system that holds the journal, so every change the rollback made
  // reaches disk before the journal goes.
  if (rolledBack && fd_.valid() && ::syncfs(fd_.get()) != 0) return os::NewPathError("syncfs", path_, errno);
  fd_.Close();
  // A journal that is already gone counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return os::NewPathError("unlink", path_, errno);
  KESTRANE_CRASH_POINT("journal: removed");
  return rolledBack ? os::FlushFolder(files::DirName(path_)) : nullptr;
}

}  // namespace kestrane::recovery
