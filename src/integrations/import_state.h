#pragma once
// The import engine: apply the items discovery found for one source and
// scope to the program's own files, record what was written, and take it
// back later.
//
// Apply copies skill folders and agent files, merges MCP entries and hook
// groups into the scope's configuration file and appends instruction
// blocks; every run that applied something becomes a Record in the state
// file, with what undo needs to recognise an untouched copy: a digest of
// each copied tree and of each block, and the JSON merged. Undo takes back,
// newest record first, what is still exactly as the import left it and
// lists what the user changed since as left.
//
// Both stop with an error naming the file when a configuration, state or
// instructions file they would rewrite cannot be read or parsed: rewriting
// from a lenient read would drop what that file holds. An apply that fails
// midway still records what it already wrote, so undo can take it back.
// Each holds the locks of the state file and of the configuration from its
// first read to its last write, so concurrent imports, undos and settings
// commands keep each other's records and entries.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "conversation/timestamp.h"
#include "integrations/import_files.h"
#include "integrations/import_sources.h"

namespace pelkaris::integrations {

// The state file's name inside the program's import folder.
inline constexpr std::string_view kImportStateFile = "records.json";

struct Record {
  std::string Source;
  std::string Project;  // empty for the user scope
  conversation::Timestamp At;
  std::vector<Item> Items;  // applied, in order
};

base::Json ItemToJson(const Item& it);
base::Result<Item> ItemFromJson(const base::Json& v);
base::Json RecordToJson(const Record& r);
base::Result<Record> RecordFromJson(const base::Json& v);

// A missing file or one holding null is no records; one that cannot be read
// or parsed is an error naming it.
base::Result<std::vector<Record>> ReadImportRecords(const std::string& path);
// Two-space indentation and a final newline; `null` when there is none.
// Written atomically; an existing file keeps its mode, a new one gets 0644.
base::Status WriteImportRecords(const std::string& path, const std::vector<Record>& records);

// Applies the unskipped items and appends a record when one was applied.
// The record is returned also on failure; an item failing midway ends the
// apply with an error naming it, after the configuration changes gathered
// and a record of everything already written have been saved.
struct ApplyResult {
  Record Rec;
  base::Status Status;
};
ApplyResult ApplyImport(std::string_view source, bool project, std::vector<Item> items, const std::string& state_path,
                        const ImportOptions& opts);

// What undo took back and what it kept because the user changed it.
struct UndoResult {
  std::vector<Item> Removed;
  std::vector<Item> Left;
  base::Status Status;
};
// Takes back every recorded import of source in the scope, newest first.
// With dry_run it works out the same lists and changes no file. A skill or
// agent is removed only when its path lies inside the scope's skills or
// agents folder and its digest still matches; a block only when its text is
// unchanged; an MCP entry only when it still means what was merged.
UndoResult UndoImport(std::string_view source, bool project, const std::string& state_path,
                      const ImportOptions& opts, bool dry_run = false);

}  // namespace pelkaris::integrations
