/*
 * Checks, within the test process, how the words of a settings command become option values and
 * how questions on a stream fill in the rest. Both ways end in the same ManageArgs, so a typed
 * answer and a command-line option are looked up alike. The prompt tests put all answers on a pipe
 * first, run the questions through a ManageIO, then read back what was printed. Several tests also
 * check that a secret never shows up in an error or a prompt.
 */
#include "cli/manage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace pelkaris::cli {
namespace {

// Answers typed ahead on a pipe; what the command writes goes to a file.
class Typed {
 public:
  // All answers are written before anyone reads, so they must fit in the pipe's buffer. Closing
  // the write end lets a reader meet end of input after the last answer instead of waiting
  // forever.
  explicit Typed(const std::string& answers) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    (void)!::write(fds[1], answers.data(), answers.size());
    ::close(fds[1]);
    in_ = fds[0];
    out_ = std::tmpfile();
  }
  ~Typed() {
    ::close(in_);
    std::fclose(out_);
  }
  // Output and errors share one file, so their order is kept. The descriptors still belong to this
  // object, which must outlive the ManageIO.
  ManageIO io() { return ManageIO(in_, fileno(out_), fileno(out_)); }
  std::string Output() {
    std::fflush(out_);
    // The command writes through the descriptor, which shares its offset with this stream, so
    // reading has to go back to the start first.
    std::rewind(out_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  int in_ = -1;
  FILE* out_ = nullptr;
};

TEST(ParseManageArgs, Table) {
  // An option takes the next word unless that starts with two dashes: "--tier" before "--api"
  // becomes a switch, while "--n" takes "-5". The first free word, "-x", becomes the name.
  auto a = ParseManageArgs({"--name=a=b", "--empty=", "--tier", "--api", "openai", "-x", "foo", "--n", "-5", "bar"},
                           "user");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Value("name"), "a=b");
  EXPECT_TRUE(a->Has("empty"));
  EXPECT_EQ(a->Value("empty"), "");
  EXPECT_TRUE(a->HasSwitch("tier"));
  EXPECT_FALSE(a->Has("tier"));
  EXPECT_EQ(a->Value("api"), "openai");
  EXPECT_EQ(a->Name, "-x");
  EXPECT_EQ(a->Extra, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(a->Value("n"), "-5");
  EXPECT_EQ(a->Scope, "user");
  EXPECT_FALSE(a->ScopeGiven);

  // The last scope word wins, and ScopeGiven tells a typed scope from the default passed in.
  auto p = ParseManageArgs({"--user", "--project"}, "user");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Scope, "project");
  EXPECT_TRUE(p->ScopeGiven);
  auto u = ParseManageArgs({"--project", "--user"}, "project");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scope, "user");

  auto rep = ParseManageArgs({"--field", "a=1", "--field=b=2"}, "user");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->AllValues.at("field"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(rep->Value("field"), "b=2");

  // Help comes back as the error, with the help text as its message, even after a name.
  auto help = ParseManageArgs({"x", "--help"}, "user");
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().message(), ManageHelpText());
}

TEST(ParseCustomField, Table) {
  // An empty fixed means the text may carry its own location prefix, with header as the default;
  // otherwise the location is settled and a prefix such as "Q:" is refused. The last three members
  // count only when ok is true.
  struct Case {
    std::string text, fixed;
    bool ok;
    std::string key, value, where;
  };
  const Case cases[] = {
      {"Cookie:sid=abc", "", true, "sid", "abc", "cookie"},
      {":x=1", "", false, "", "", ""},  // no header name has a colon
      {"a=b=c", "", true, "a", "b=c", "header"},
      {" k = v ", "", true, "k", " v", "header"},
      {"k=", "", true, "k", "", "header"},
      {"k=v", "query", true, "k", "v", "query"},
      {"Q:k=v", "cookie", false, "", "", ""},
      {"X-Api-Key=v", "header", true, "X-Api-Key", "v", "header"},
      // Typed as "Name: value": the secret would become part of the name.
      {"Authorization: Bearer sk-abc=def", "header", false, "", "", ""},
      {"Header:Authorization: Bearer sk-abc=def", "", false, "", "", ""},
      {"a b=c", "query", false, "", "", ""},
      {"foo:x=1", "", false, "", "", ""},
      {"", "", false, "", "", ""},
      {"=v", "", false, "", "", ""},
      {"no-equals-sign", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ParseCustomField(c.text, c.fixed);
    ASSERT_EQ(bool(f), c.ok);
    if (!f) continue;
    EXPECT_EQ(f->Key, c.key);
    EXPECT_EQ(f->Value, c.value);
    EXPECT_EQ(f->LocatedIn, c.where);
  }
  // Errors name the option and the key part only.
  auto a = ParseManageArgs({"--header", "Authorization: Bearer sk-abc=def", "--field", "secretvalue"}, "user");
  ASSERT_TRUE(a);
  auto fields = ParseCustomFields(*a);
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().message().find("secretvalue"), std::string::npos);
  // The text before "=" holds the secret here, so even quoting just that part would leak it.
  auto h = ParseManageArgs({"--field", "bad:Authorization: Bearer sk-abc=def"}, "user");
  auto hf = ParseCustomFields(*h);
  ASSERT_FALSE(hf);
  EXPECT_EQ(hf.error().message().find("sk-abc"), std::string::npos) << hf.error().message();
  EXPECT_NE(hf.error().message().find("--field"), std::string::npos);
}

TEST(Prompts, TypedAheadLinesGoToSuccessiveQuestions) {
  // Nothing past the first line end may be lost between questions. Outer spaces go, and a last
  // line without a line end still counts as an answer.
  Typed t("first\n  second  \nlast-without-newline");
  ManageIO io = t.io();
  EXPECT_EQ(*io.PromptLine("A: "), "first");
  EXPECT_EQ(*io.PromptSecret("B: "), "second");  // a piped secret reads as a line
  EXPECT_EQ(*io.PromptLine("C: "), "last-without-newline");
  auto ended = io.PromptLine("D: ");
  EXPECT_FALSE(ended);
  EXPECT_EQ(t.Output(), "A: B: C: D: ");  // no extra line end for a piped secret
}

TEST(Forms, AnswersLandInTheOptionValues) {
  config::ModelEntry e;
  e.Endpoint = "http://h/v1";
  e.Model = "m1";
  e.Credential = "work";
  e.Temperature = 0;
  e.Price = config::ModelPrice{0, 15, 0};
  auto fields = ModelFormFields({"home", "work"}, e);
  // The checks below and the ten typed answers go by position, so adding or moving a field means
  // changing both.
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[1].Key, "model");
  EXPECT_EQ(fields[3].Key, "tier");
  EXPECT_EQ(fields[2].Label, "Credential (home, work)");
  EXPECT_EQ(fields[7].Default, "0");  // a temperature of 0 is shown
  EXPECT_EQ(fields[8].Default, "");   // an input price of 0 is not
  EXPECT_EQ(fields[9].Default, "15");
  EXPECT_EQ(ModelFormFields({}, e)[2].Label, "Credential");

  // endpoint "-" (not clearable) ignored; model retyped as shown; credential
  // cleared; tier set; the rest left.
  Typed t("-\nm1\n-\nstrong\n\n\n\n\n\n\n");
  ManageIO io = t.io();
  ManageArgs args;
  ASSERT_TRUE(PromptFormFields(io, fields, args));
  // Comparing the whole map shows that kept fields leave no entry: a missing key means unchanged,
  // an empty value means cleared.
  EXPECT_EQ(args.Values, (std::map<std::string, std::string>{{"credential", ""}, {"tier", "strong"}}));
  EXPECT_NE(t.Output().find("Provider model id [m1]: "), std::string::npos);

  // One answer, then end of input at the second question.
  Typed stop("x\n");
  ManageIO io2 = stop.io();
  ManageArgs partial;
  EXPECT_FALSE(PromptFormFields(io2, fields, partial));
  EXPECT_EQ(partial.Value("endpoint"), "x");  // answers before the end stay
}

TEST(Forms, WhenTheFormIsOffered) {
  Typed piped("");
  ManageIO io = piped.io();
  ManageArgs none;
  EXPECT_FALSE(WantsInteractiveForm(io, none));  // a pipe is no terminal
  ManageArgs asked;
  // Asking for the form outright wins over the missing terminal.
  asked.Switches["interactive"] = true;
  EXPECT_TRUE(WantsInteractiveForm(io, asked));
}

TEST(Forms, CredentialQuestionsByType) {
  // Three answers: Enter, "header", Enter. Only the second changes something, moving the stored
  // location from query to header.
  Typed t("\nheader\n\n");
  ManageIO io = t.io();
  ManageArgs args;
  ASSERT_TRUE(PromptCredentialParameters(io, "API-KEY", R"({"key":"old","value":"s3cr3t-v","located_in":"query"})",
                                         args));
  EXPECT_FALSE(args.Has("key"));           // Enter kept the stored key name
  EXPECT_EQ(args.Value("located-in"), "header");
  EXPECT_FALSE(args.Has("value"));         // Enter kept the stored secret
  EXPECT_EQ(t.Output().find("s3cr3t-v"), std::string::npos);
  ManageArgs custom;
  EXPECT_FALSE(PromptCredentialParameters(io, "custom", "{}", custom));
}

}  // namespace
}  // namespace pelkaris::cli
