// The journal of a package in progress: a file in the program's own folder that holds, before
// each change a rollback would undo, the record that undoes it. A program that is killed, or a
// machine that loses power, in the middle of a package leaves it behind, and the next run
// rolls the package back from it before anything else (run/journals.h).
//
// One record per line: eight hexadecimal digits of the CRC-32 of the rest of the line, a blank,
// the record's kind and its fields separated by tabs, each field with backslash, tab, line feed
// and NUL escaped. A record is written with one write(2) on a file opened for appending, so a
// kill leaves at most the last line torn; reading detects a torn or damaged line by its missing
// line feed or its checksum, says so in the log and goes on with the next line.
//
// What is flushed to disk, and why. A killed process keeps everything it wrote: the page cache
// holds it. A power loss keeps only what was flushed, and the file system may put a later change
// on disk before an earlier one. A flush costs milliseconds, so only what a power loss would turn
// into lost data is flushed:
//   - a rename record and a service record are flushed before their change is made (the first
//     flush also flushes the journal's folder, so that the file itself survives): a rename that
//     reached the disk without its record would never be moved back;
//   - the backup records are flushed once, together, after every backup copy and the folders
//     that hold them are flushed, and before the first operation changes a saved file;
//   - the record of a created path is not flushed: lost, it leaves the path behind after a
//     rollback (an extra file, never a lost one), and the package's next attempt makes it again;
//   - the commit record is flushed before backup copies are deleted; without copies it is not,
//     and the package's status row, which SQLite makes durable, stands for it: a journal whose
//     package row records a success is never rolled back (run/journals.h);
//   - after a rollback the file system is flushed before the journal goes, so that the journal
//     outlives the changes it undid.
// What the operations themselves write (the files an Add copies, a merged configuration) is not
// flushed here: a power loss soon after a package succeeded can lose the newest file contents,
// as it can for any program that does not flush them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/os/fd.h"
#include "recovery/records.h"

namespace kestrane::recovery {

// The journal folder, relative to the agent root directory: the program's own folder.
inline constexpr std::string_view kJournalFolder = "kestrane/journals";

// The journal folder of the agent tree at `agentRoot`.
std::string JournalFolderOf(const std::string& agentRoot);

// The file name of the journal of package `name`: the name with every byte but letters,
// digits, "-" and "_" written as "%XX", followed by ".journal" ("monitor" -> "monitor.journal",
// "a/../b" -> "a%2F%2E%2E%2Fb.journal").
std::string JournalFileName(std::string_view name);

// The package a journal belongs to: the key of its status row.
struct JournalHeader {
  std::string name;
  std::string manifestVersion;
};

// A journal as read back.
struct JournalContents {
  bool hasHeader = false;
  JournalHeader header;
  std::vector<std::string> extracted;  // the package's extraction folders
  Records records;                     // what a rollback undoes
  bool committed = false;              // the package's changes stand: nothing is to be undone
};

// Reads the journal at `path`. Torn and damaged lines, unknown kinds and fields that hold a NUL
// byte are logged under `context` and skipped; the rest is returned. Fails only when the file
// cannot be read.
Result<JournalContents> ReadJournal(std::string_view context, const std::string& path);

// A journal open for appending. Used by one thread.
class Journal {
 public:
  // Starts a journal at `path` for `header`, replacing any file there; the folder is made when
  // missing. Nothing is flushed yet.
  static Result<std::unique_ptr<Journal>> Start(const std::string& path, const JournalHeader& header);

  // Opens the existing journal at `path`, read as `contents`, to go on appending to it: the
  // records in it stay owed (see Carried).
  static Result<std::unique_ptr<Journal>> Continue(const std::string& path, JournalContents contents);

  const std::string& path() const { return path_; }
  const JournalContents& contents() const { return contents_; }
  // What a dead attempt left to undo, when the journal was continued; empty for a fresh one.
  const Records& Carried() const { return carried_; }

  // Appends a record; see the file comment for what is flushed.
  Error Extracted(const std::string& dir);
  Error Backup(const BackupFile& record);
  Error Changing(const Change& change);
  Error ActingOn(const BackupServices& service);
  // `flush`: whether the commit must be on disk when the call returns (backup copies go next).
  Error Commit(bool flush);

  // Flushes what was appended, and the first time also the journal's folder.
  Error Flush();

  // Replaces the journal, atomically, by one with the same header and extraction folders that
  // holds only `owed`: what a rollback could not undo, which it then carries.
  Error Rewrite(const Records& owed);

  // The package stopped before it changed anything: only what the journal carried over is
  // still owed (the journal is rewritten to hold just that), or nothing (it is settled).
  Error Abandon();

  // Whether nothing more is owed: the package committed, or its rollback undid everything.
  bool Settled() const { return settled_; }
  void Settle() { settled_ = true; }

  // Removes the journal file. Unless the package committed, the file system is flushed first
  // and the removal itself too, so that the journal never goes before what its rollback undid
  // has reached the disk.
  Error Remove();

 private:
  Journal(std::string path, os::Fd fd, JournalContents contents);
  Error Append(const std::vector<std::string>& fields, bool flush);

  std::string path_;
  os::Fd fd_;
  JournalContents contents_;  // everything written so far, as ReadJournal would give it
  Records carried_;
  bool folderFlushed_ = false;
  bool settled_ = false;
};

}  // namespace kestrane::recovery
