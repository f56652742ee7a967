#include "tools/registry.h"

#include <gtest/gtest.h>

namespace pelkaris::tools {
namespace {

class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string desc = "A tool.") : name_(std::move(name)), desc_(std::move(desc)) {}
  base::Result<ToolResult> Call(const base::Context&, const ToolArgs&, const Caller&) override {
    return ToolResult::Ok(name_);
  }
  std::string Description() const override { return desc_; }
  std::string Name() const override { return name_; }
  base::Json Parameters() const override { return ObjectSchema(base::Json::object()); }

 private:
  std::string name_, desc_;
};

std::vector<std::string> SpecNames(const std::vector<ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

// Deferral runs last because it acts on tools already registered: deferring an unknown name has no
// effect. Here it marks monitor and lsp and then appends load_tools, giving seven tools.
std::unique_ptr<ToolRegistry> Sample() {
  auto reg = std::make_unique<ToolRegistry>();
  for (const char* n : {"shell", "monitor", "read_file", "grep", "lsp", "write_file"})
    reg->Register(std::make_shared<FakeTool>(n, std::string("Does ") + n + ". More detail here."));
  DeferRarelyUsedTools(*reg);
  return reg;
}

TEST(RegistryTest, ReRegisterKeepsPositionAndTakesNewObject) {
  ToolRegistry reg;
  auto first = std::make_shared<FakeTool>("grep");
  auto second = std::make_shared<FakeTool>("grep", "second");
  reg.Register(first);
  reg.Register(std::make_shared<FakeTool>("glob"));
  reg.Register(second);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"grep", "glob"}));
  // Compares pointers: the second object must have replaced the first, though "grep" keeps its
  // place ahead of "glob".
  EXPECT_EQ(reg.Get("grep"), second);
  EXPECT_EQ(reg.Specs()[0].Description, "second");
  EXPECT_EQ(reg.Specs()[0].Kind, "function");
}

TEST(RegistryTest, AliasAndUnknown) {
  auto reg = Sample();
  EXPECT_EQ(reg->Get(ToolAliasEntry().from), reg->Get(ToolAliasEntry().to));
  EXPECT_EQ(reg->Get("nope"), nullptr);
  reg->Defer("nope");
  EXPECT_FALSE(reg->IsDeferred("nope"));
}

TEST(RegistryTest, DeferredToolsJoinWhenLoaded) {
  auto reg = Sample();
  // The order is that of registration, where monitor comes before lsp.
  EXPECT_EQ(reg->Deferred(), (std::vector<std::string>{"monitor", "lsp"}));
  EXPECT_EQ(reg->Names().back(), "load_tools");
  EXPECT_EQ(SpecNames(reg->ActiveSpecs({})),
            (std::vector<std::string>{"shell", "read_file", "grep", "write_file", "load_tools"}));
  // A loaded tool returns to its registered place between grep and write_file instead of being
  // added at the end.
  EXPECT_EQ(SpecNames(reg->ActiveSpecs({"lsp"})),
            (std::vector<std::string>{"shell", "read_file", "grep", "lsp", "write_file", "load_tools"}));
  EXPECT_EQ(reg->Specs().size(), 7u);
  // Deferred tools stay callable.
  EXPECT_NE(reg->Get("monitor"), nullptr);
}

TEST(RegistryTest, NoLoadToolsWithoutDeferredTools) {
  ToolRegistry reg;
  reg.Register(std::make_shared<FakeTool>("grep"));
  DeferRarelyUsedTools(reg);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"grep"}));
}

TEST(RegistryTest, WithoutCopiesMarksAndRebindsLoadTools) {
  auto reg = Sample();
  // Names are trimmed before comparing and the empty one is ignored, so this removes shell and
  // lsp.
  auto copy = reg->Without({" shell ", "", "lsp"});
  EXPECT_EQ(copy->Names(), (std::vector<std::string>{"monitor", "read_file", "grep", "write_file", "load_tools"}));
  EXPECT_TRUE(copy->IsDeferred("monitor"));
  EXPECT_EQ(copy->Get("grep"), reg->Get("grep"));  // shared, not copied
  // The copy needs a load_tools bound to itself. Sharing the original's would keep offering lsp,
  // which the copy no longer has, while the original must go on listing it.
  std::string desc = copy->Get("load_tools")->Description();
  EXPECT_NE(desc.find("monitor"), std::string::npos);
  EXPECT_EQ(desc.find("lsp"), std::string::npos);
  EXPECT_NE(reg->Get("load_tools")->Description().find("lsp"), std::string::npos);
  EXPECT_EQ(RegistryWithout(nullptr, {"x"}), nullptr);
}

TEST(RegistryTest, CatalogCutsLongDescriptions) {
  ToolRegistry empty;
  EXPECT_FALSE(empty.FormatCatalog().empty());
  ToolRegistry reg;
  std::string exact(100, 'a');
  // Cutting at byte 97 would split "é", so the text is cut back to its 96 letters before the "…"
  // is added. A description of exactly 100 bytes is kept whole.
  std::string longer = std::string(96, 'b') + "é" + "ccc";  // 101 bytes, "é" across the 97-byte cut
  reg.Register(std::make_shared<FakeTool>("one", "  " + exact + "\n"));
  reg.Register(std::make_shared<FakeTool>("two", longer));
  std::string cat = reg.FormatCatalog();
  EXPECT_NE(cat.find("2"), std::string::npos);
  EXPECT_NE(cat.find("one: " + exact), std::string::npos);
  EXPECT_NE(cat.find("two: " + std::string(96, 'b') + "…"), std::string::npos);
  EXPECT_NE(cat.back(), '\n');
}

TEST(LoadToolsTest, Answers) {
  auto reg = Sample();
  auto lt = reg->Get("load_tools");
  auto call = [&](const std::string& raw) { return CallTool(*lt, base::Context(), raw, Caller{}); };

  // One unknown name rejects the whole request, so lsp isn't reported as loaded either, and the
  // answer lists the names that can be loaded.
  auto bad = call(R"({"names":["lsp","frobnicate"]})");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->IsError);
  EXPECT_NE(bad->Text.find("frobnicate"), std::string::npos);
  EXPECT_NE(bad->Text.find("monitor, lsp"), std::string::npos);
  EXPECT_EQ(bad->Text.find("Loaded"), std::string::npos);

  // Asking for grep, which isn't deferred, is no error. The answer follows the order of the
  // request, not of registration.
  auto ok = call(R"({"names":[" lsp ","monitor","grep"]})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->IsError);
  EXPECT_TRUE(ok->Text.starts_with("Loaded lsp, monitor, grep")) << ok->Text;

  auto none = call(R"({"names":["  "]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsError);
  EXPECT_FALSE(call(R"({"names":"lsp"})"));  // decoding failure is the call's error
}

TEST(LoadToolsTest, DecodeNamesArgSkipsMalformedTexts) {
  // The first text isn't JSON and the third has a number for "names". Both are skipped without
  // losing the names from the second.
  EXPECT_EQ(DecodeNamesArg({"{not json", R"({"names":[" lsp","monitor"]})", R"({"names":5})"}),
            (std::set<std::string>{"lsp", "monitor"}));
}

TEST(OneLineSummaryTest, FirstSentenceAndRuneLimit) {
  EXPECT_EQ(OneLineSummary("  Reads files.\nAlso more. Even more", 110), "Reads files.");
  // The limit counts characters, not bytes, and includes the ellipsis: three letters plus "…" make
  // four.
  EXPECT_EQ(OneLineSummary("ääääää", 4), "äää…");
  EXPECT_EQ(OneLineSummary("abcd", 4), "abcd");
}

}  // namespace
}  // namespace pelkaris::tools
