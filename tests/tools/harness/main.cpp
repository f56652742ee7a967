// Test harness: calls one tool with JSON arguments over a workspace folder
// and prints the ToolResult as JSON.
//
//   pelkaris_tool_harness [--root DIR] [--no-tracker] [--read PATH]... TOOL 'JSON'
//
// --read marks a file as read first (so edits of existing files pass the
// read-before-edit rule). Exit status: 0 result printed, 2 bad usage,
// 3 the call returned an error value.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "tools/apply_patch.h"
#include "tools/read_file.h"
#include "tools/registry.h"
#include "tools/search.h"
#include "tools/todo.h"
#include "tools/workspace.h"
#include "tools/write_file.h"

using namespace pelkaris;

int main(int argc, char** argv) {
  std::string root;
  bool tracker = true;
  std::vector<std::string> reads;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that takes a value is recognised only when another argument follows. A trailing
    // "--root" therefore lands in rest and is treated as a tool name or as the JSON.
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--read" && i + 1 < argc) {
      reads.push_back(argv[++i]);
    } else if (a == "--no-tracker") {
      tracker = false;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || rest.size() > 2) {
    std::cerr << "usage: pelkaris_tool_harness [--root DIR] [--no-tracker] [--read PATH]... TOOL [JSON]\n";
    return 2;
  }
  if (root.empty()) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 2;
    root = buf;
  }
  auto ws = std::make_shared<tools::WorkspaceContext>(tools::CleanPath(root));
  tools::PathResolver paths;
  paths.Workspace = ws;
  paths.Root = root;
  // With --no-tracker the tools get a null tracker, and the --read paths below have nothing to be
  // marked in.
  auto tracker_ptr = tracker ? std::make_shared<tools::ReadTracker>() : nullptr;
  // Marks are set on the resolved path and before the tool is called, because the read-before-edit
  // rule is checked during the call. A path that does not resolve is passed over.
  for (const auto& r : reads)
    if (auto p = paths.ResolveRead(r); p && tracker_ptr) tracker_ptr->Mark(*p);

  tools::FileToolDeps deps{paths, tracker_ptr, {}, {}};
  tools::ToolRegistry reg;
  reg.Register(std::make_shared<tools::ApplyPatchTool>(deps));
  reg.Register(std::make_shared<tools::WriteFileTool>(deps));
  reg.Register(std::make_shared<tools::TodoWriteTool>(nullptr));
  reg.Register(std::make_shared<tools::ReadFileTool>(paths, tracker_ptr));
  reg.Register(std::make_shared<tools::GrepTool>(paths));
  reg.Register(std::make_shared<tools::GlobTool>(paths));
  tools::DeferRarelyUsedTools(reg);

  auto tool = reg.Get(rest[0]);
  if (!tool) {
    std::cerr << "unknown tool " << rest[0] << "; known: " << base::Join(reg.Names(), ", ") << "\n";
    return 2;
  }
  // Missing JSON is handed on as an empty string, and the tool call decides what that means.
  auto res = tools::CallTool(*tool, base::Context(), rest.size() > 1 ? rest[1] : "", tools::Caller{});
  // There are two levels of failure. An error value means that the call gave no ToolResult and
  // ends with status 3. A tool that ran and reports a failure sets IsError, which is printed as
  // "is_error" with status 0, so scripts must look at the field as well.
  if (!res) {
    std::cerr << "call error: " << res.error().message() << "\n";
    return 3;
  }
  base::Json j = base::Json::object();
  j["text"] = res->Text;
  j["is_error"] = res->IsError;
  const auto& d = res->Display;
  base::Json disp = base::Json::object();
  // The display fields are copied one by one, so a new field in the struct stays out of the output
  // until it is added here.
  disp["kind"] = d.Kind;
  disp["subject"] = d.Subject;
  disp["summary"] = d.Summary;
  disp["body"] = d.Body;
  disp["count_a"] = d.CountA;
  disp["count_b"] = d.CountB;
  disp["count_c"] = d.CountC;
  disp["note"] = d.Note;
  disp["preview"] = d.Preview;
  disp["hidden_count"] = d.HiddenCount;
  disp["flag"] = d.Flag;
  j["display"] = disp;
  j["images"] = res->ExtraA;
  std::cout << base::DumpJson(j, 2) << "\n";
  return 0;
}
