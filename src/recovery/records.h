// What a restore point holds: the records a rollback undoes, each in the order of recording.
#pragma once

#include <string>
#include <vector>

#include "common/fields/fields.h"

namespace kestrane::recovery {

// A saved file and its backup copy (the copy's path is the file's followed by the backup
// suffix).
struct BackupFile {
  std::string OldName;
  std::string NewName;
};

constexpr auto FieldTable(const BackupFile*) {
  using records::Field;
  return records::Table("BackupFile", Field{"OldName", "OldName", &BackupFile::OldName},
                        Field{"NewName", "NewName", &BackupFile::NewName});
}

// A service action that a package performed: the service as the manifest named it and the
// action ("Stop", "Start" or whatever the operation said).
struct BackupServices {
  std::string Name;
  std::string Action;
};

constexpr auto FieldTable(const BackupServices*) {
  using records::Field;
  return records::Table("BackupServices", Field{"Name", "Name", &BackupServices::Name},
                        Field{"Action", "Action", &BackupServices::Action});
}

// A change of the tree's shape that an operation made: a path created where there was none
// (`Path`), or a rename of `Path` to `RenamedTo`. A rename is undone when the operation asked
// for it (`Undo`), or whatever it asked when its destination lies inside a path that the
// rollback deletes, since deleting that path would take the renamed file along.
struct Change {
  std::string Path;
  std::string RenamedTo;  // empty for a new path
  bool Undo = true;

  bool IsRename() const { return !RenamedTo.empty(); }
};

constexpr auto FieldTable(const Change*) {
  using records::Field;
  return records::Table("Change", Field{"Path", "Path", &Change::Path},
                        Field{"RenamedTo", "RenamedTo", &Change::RenamedTo}, Field{"Undo", "Undo", &Change::Undo});
}

// The records of a restore point. Backups are taken before any operation runs; changes and
// services are recorded by the operations, each before it is made.
struct Records {
  std::vector<BackupFile> backups;
  std::vector<Change> changes;
  std::vector<BackupServices> services;

  bool empty() const { return backups.empty() && changes.empty() && services.empty(); }
};

}  // namespace kestrane::recovery
