/*
 * Exercises the base helpers through their public calls, from error wrapping and text handling up
 * to contexts, channels, files and secret redaction. Many tests walk a local table of inputs and
 * wanted results, so a new edge case is usually one more row. The file tests work in a temporary
 * directory of their own. The secret and log tests are different: they act on a registry, a list
 * of notes and a log sink reached through free functions, so what one test registers or installs
 * can affect the next. Those tests therefore put the sink back and word their samples so that
 * other registered values do not matter.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/query.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

using namespace pelkaris::base;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCodeAndChainsContext) {
  auto open = [] { return Result<int>(FailErrno("open /x/config.json", ENOENT)); };
  auto load = [&]() -> Result<int> {
    // The inner error passes through load unchanged: the wanted message has one prefix from
    // WrapErr and then the text of open, with nothing in between.
    PK_ASSIGN(int v, open());
    return v;
  };
  auto r = WrapErr(load(), "load config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load config: open /x/config.json: No such file or directory");
  // The code set from ENOENT must survive the wrapping, because callers branch on the code and not
  // on the message.
  EXPECT_TRUE(r.error().Is(codes::kNotFound));
}

TEST(Utf8, CutNeverSplitsACharacter) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  // The characters take 1, 2, 3 and 4 bytes, so the only legal cuts are at 0, 1, 3, 6 and 10. A
  // limit of 5 falls inside the three-byte character at offsets 3 to 5 and backs up to 3; a limit
  // of 99 is past the end and keeps all 10 bytes.
  struct Case { size_t max; size_t want; } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto c : cases) EXPECT_EQ(utf8::CutAt(s, c.max).size(), c.want) << c.max;
  EXPECT_EQ(utf8::RuneCount(s), 4u);
  // The limit here counts characters, not bytes: two characters are three bytes.
  EXPECT_EQ(utf8::TruncateRunes(s, 2), "a\xC3\xA9");
}

TEST(Utf8, SanitizeReplacesInvalidBytesOnly) {
  // One replacement character stands for each bad byte, not for each bad sequence, so the
  // three-byte surrogate turns into three of them. The literals are split before "b" because a hex
  // escape would otherwise take the b as another digit.
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                         // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8::Sanitize(c.in), c.out);
    EXPECT_TRUE(utf8::IsValid(utf8::Sanitize(c.in)));
  }
}

TEST(Json, DumpNeverThrowsAndParseErrorsNameThePlace) {
  Json j = {{"b", 1}, {"a", "bad\xFFtext"}};
  std::string out = DumpJson(j);
  EXPECT_EQ(out, "{\"b\":1,\"a\":\"bad\xEF\xBF\xBDtext\"}");  // insertion order kept
  // Two newlines come before the missing value, so the message has to count lines and name the
  // third.
  auto bad = ParseJson("{\n  \"a\": 1,\n  \"b\": }");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("line 3"), std::string::npos) << bad.error().message();
  // A number written with a fraction still reads as an integer when the fraction is zero. Asking
  // an array for a member gives the default instead of failing.
  EXPECT_EQ(GetInt(*ParseJson("{\"n\": 2.0}"), "n"), 2);
  EXPECT_EQ(GetString(Json::array(), "x", "d"), "d");
}

TEST(Json, IntegersNeverWrapOrOverflow) {
  struct Case { const char* text; std::optional<int64_t> want; } cases[] = {
      {"5", 5}, {"-5", -5}, {"2.0", 2}, {"2.5", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", std::nullopt}, {"1e300", std::nullopt}, {"-1e300", std::nullopt}, {"\"7\"", std::nullopt}};
  // 18446744073709551615 is above INT64_MAX, and a plain cast would wrap it to -1. It must come
  // back empty, as must a real fraction, a number far out of range and a quoted number.
  for (auto& c : cases) EXPECT_EQ(JsonToInt64(*ParseJson(c.text)), c.want) << c.text;
  EXPECT_EQ(GetInt(*ParseJson("{\"n\": 1e300}"), "n", -1), -1);
}

TEST(Duration, ParsesAndFormatsGoStyle) {
  // A leading minus covers the whole text: "-1m30s" is -(60 + 30) = -90 seconds, not -60 + 30. The
  // last row spells microseconds with the two-byte micro sign.
  struct Case { const char* in; int64_t ns; } ok[] = {
      {"0", 0}, {"300ms", 300'000'000}, {"1.5h", 5'400'000'000'000}, {"2h45m", 9'900'000'000'000},
      {"-1m30s", -90'000'000'000}, {"1us", 1000}, {"10\xC2\xB5s", 10'000}};
  for (auto c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  // "0" is accepted without a unit, but "5" is not. A unit needs digits before it, so "h" and ".s"
  // fail, and only one sign may lead.
  for (const char* bad : {"", "5", "1x", "h", ".s", "--1s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
  // 3723.5 seconds is 3600 + 120 + 3.5, and the fraction stays with the seconds.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(3'723'500'000'000)), "1h2m3.5s");
  EXPECT_EQ(FormatDuration(150ms), "150ms");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

TEST(Strings, StripTerminalControlsRemovesEscapes) {
  // A title or link sequence may end with BEL or with ESC and a backslash, and both forms must go
  // together with their contents. The two-byte C1 control is dropped alone, so the "2J" after it
  // stays as harmless visible text. Tab and newline survive, carriage return does not.
  struct Case { std::string in, out; } cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"title\x1b]0;evil\x07 after", "title after"},
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"keep\ttabs\nand lines\r", "keep\ttabs\nand lines"},
      {"c1\xC2\x9B" "2Jx", "c12Jx"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (auto& c : cases) EXPECT_EQ(StripTerminalControls(c.in), c.out);
  // SplitLines takes "\r\n" as one line end and adds no empty line after the last newline, while
  // Split keeps the empty field between two separators.
  EXPECT_EQ(SplitLines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Paths, CleanAndJoinAreLexical) {
  // In "a/b/../../.." the first two ".." cancel b and a, and the third has nothing left to cancel,
  // so it stays. At the root there is nothing above, so "/.." is "/".
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "."}, {"/", "/"}, {"//", "/"}, {"/..", "/"}, {"a/b/../../..", ".."}, {"/a//b/./c/", "/a/b/c"}};
  for (auto c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/w", "src/../x"), "/w/x");
  // An absolute second part is appended below the first and does not replace it, unlike operator/
  // of std::filesystem::path.
  EXPECT_EQ(JoinPath("/w/", "/abs"), "/w/abs");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("a/./", ""), "a");
  EXPECT_EQ(JoinPath("a", ".."), ".");
  // Only the first entry names its type; the braced entries after it are converted to that pair
  // type.
  for (auto [in, want] : {std::pair{"", ""}, {"/", "/"}, {"//", "/"}, {"a", "a"}, {"/a/b//", "b"}, {"a/b.txt", "b.txt"}})
    EXPECT_EQ(BaseName(in), want) << in;
  // Only the last extension counts, in lower case. A dot in a folder name must not count, and a
  // backslash separates folders here just as a slash does.
  for (auto [in, want] : {std::pair{"a/B.TXT", ".txt"}, {"a.d/file", ""}, {"a.d\\file", ""}, {"x.tar.gz", ".gz"},
                          {"noext", ""}, {".env", ".env"}})
    EXPECT_EQ(LowerExtension(in), want) << in;
}

TEST(Query, EscapeKeepsUnreservedAndUnescapeUndoesIt) {
  const std::string raw = "a b&c=d/\xC3\xA9~._-Z9+%";
  // A space becomes "+", so a literal "+" has to become "%2B" or the two could not be told apart
  // on the way back. The two-byte character is escaped byte by byte.
  EXPECT_EQ(QueryEscape(raw), "a+b%26c%3Dd%2F%C3%A9~._-Z9%2B%25");
  auto back = QueryUnescape(QueryEscape(raw));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, raw);
  EXPECT_EQ(QueryUnescape("x%2fy+z").value_or(""), "x/y z");
  // An escape needs two hex digits: these inputs end too early or hold a letter that is not one.
  for (const char* bad : {"%", "a%4", "%g1", "%1"}) {
    auto r = QueryUnescape(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), codes::kInvalid) << bad;
  }
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root;
  auto parent = root.WithCancel();
  auto child = parent.WithValue("k", 7);
  // The callback captures this counter by reference, so it is declared before the registration and
  // outlives it.
  std::atomic<int> calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  // Cancelling goes down the tree only: the child is done, the root is not. The counter is read
  // right afterwards without waiting, so the callback has to have run by the time Cancel returns.
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.StopToken().stop_requested());
  EXPECT_TRUE(child.Err().Is(codes::kCancelled));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::any_cast<int>(*child.Value("k")), 7);
  EXPECT_FALSE(root.Done());
  // Registering on a finished context runs the callback at once.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineWakesSleepers) {
  auto ctx = Context().WithTimeout(30ms);
  // False means the sleep was cut short, here after about 30 ms of the 10 seconds.
  EXPECT_FALSE(ctx.SleepFor(10s));  // returns early, at the deadline
  EXPECT_TRUE(ctx.Err().Is(codes::kTimeout));
  // A child's later deadline cannot outlive its parent's.
  auto child = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
}

TEST(Channel, CloseDrainsThenEnds) {
  // The capacity of 2 is less than the five values sent, so the producer has to wait for the loop
  // below. Joining it before that loop would hang the test.
  Channel<int> ch(2);
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) ch.Send(i);
    ch.Close();
  });
  int sum = 0, n = 0;
  // The condition tests whether a value came, not the value itself, so the first item, 0, does not
  // end the loop. Values still queued at Close are delivered before the empty result.
  while (auto v = ch.Recv()) {
    sum += *v;
    ++n;
  }
  producer.join();
  EXPECT_EQ(n, 5);
  EXPECT_EQ(sum, 10);
  EXPECT_FALSE(ch.Send(9));
}

TEST(Channel, RecvHonoursCancellation) {
  Channel<int> ch(1);
  auto ctx = Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // Nothing is ever sent or closed here, so only the cancellation from the other thread can end
  // this wait.
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  t.join();
}

TEST(Files, AtomicWriteSetsModeAndReplacesWhole) {
  pelkaris::testing::TempDir dir;
  // The folder "sub" does not exist yet, so the first write has to create it.
  auto p = dir.path() / "sub" / "secret.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temp files are left behind.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(p.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  bool trunc = false;
  // The file holds three bytes; reading at most two returns a prefix and reports the cut through
  // the flag.
  EXPECT_EQ(*ReadFileLimited(p, 2, &trunc), "tw");
  EXPECT_TRUE(trunc);
  auto missing = ReadFile(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(codes::kNotFound));
}

TEST(Files, AtomicWriteThroughSymlinksKeepsEveryLink) {
  pelkaris::testing::TempDir dir;
  auto target = dir.Write("conf/real.txt", "old");
  // Renaming a new file over the link itself would leave a plain file there and the old text in
  // the target, so both the link and the target are checked.
  fs::create_symlink(target, dir.path() / "link.txt");
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "link.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(dir.Read("conf/real.txt"), "new");

  // A chain, with relative targets: the file at its end changes.
  fs::create_symlink("conf/real.txt", dir.path() / "l2");
  fs::create_symlink("l2", dir.path() / "l1");
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "l1", "newer"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "l1"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "l2"));
  EXPECT_EQ(dir.Read("conf/real.txt"), "newer");

  // A loop changes nothing and says so.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  auto looped = WriteFileAtomic(dir.path() / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("too many levels of links"), std::string::npos) << looped.error().message();
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop-a"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop-b"));
}

TEST(Files, ListFolderSortsAndTypesWithoutFollowingLinks) {
  pelkaris::testing::TempDir dir;
  dir.Write("b.txt", "x");
  dir.Write("a/inner.txt", "x");
  // The link points to a folder, so following it would report DT_DIR where DT_LNK is wanted.
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "c-link");
  auto got = ListFolder(dir.path().string());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& e : *got) seen.emplace_back(e.name, e.type);
  // "b.txt" was written first yet comes second, so the order is by name. Only one level is listed:
  // inner.txt does not appear.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", DT_DIR}, {"b.txt", DT_REG}, {"c-link", DT_LNK}}));
  EXPECT_FALSE(ListFolder((dir.path() / "missing").string()));
  EXPECT_FALSE(ListFolder((dir.path() / "b.txt").string()));
}

TEST(Secrets, RegistryRedactsLongestFirst) {
  // Blanks around a value are cut before it is stored, or the text "xabcdefghx" below would not
  // match. Registering a value twice still reports success, and a blank one is refused.
  EXPECT_TRUE(RegisterSecretValues("  abcdefgh  "));
  EXPECT_TRUE(RegisterSecretValues("abcdefgh"));
  EXPECT_TRUE(RegisterSecretValues("abcdefgh-ijk"));
  EXPECT_FALSE(RegisterSecretValues("   "));
  std::string m(kRedactionMarker);
  EXPECT_EQ(RedactSecrets("xabcdefghx"), "x" + m + "x");
  // Both registered values match at the first byte. Replacing the shorter one first would leave
  // "-ijk" of the longer one in the output.
  EXPECT_EQ(RedactSecrets("abcdefgh-ijk"), m);
  EXPECT_EQ(RedactSecrets(""), "");
}

// A secret by nature is registered however short or plain it is; a custom
// credential's field that is a plain number or boolean would mangle every
// text shown ("true", "2"), so it is left out, and the log and the note for
// standard error say which (by name, never by value).
TEST(Secrets, SecretsByNatureAreRegisteredAtAnyLengthAndPlainConfiguredValuesAreNot) {
  std::vector<std::string> logged;
  // The sink refers to a local vector, so it must be removed before the test returns. Taking the
  // notes right after this clears any left by earlier tests, which would upset the count below.
  SetLogSink([&](LogLevel, std::string_view line) { logged.emplace_back(line); });
  (void)TakeUnregisteredSecretNotes();
  struct Case {
    std::string value;
    SecretSource source;
    bool taken;
  } cases[] = {
      {"pw7only", SecretSource::kByNature, true},      {"k6abcd", SecretSource::kByNature, true},
      {"424242", SecretSource::kByNature, true},       {"true", SecretSource::kConfiguredValue, false},
      {"FALSE", SecretSource::kConfiguredValue, false}, {"2", SecretSource::kConfiguredValue, false},
      {"-3.25", SecretSource::kConfiguredValue, false}, {"seven77", SecretSource::kConfiguredValue, true},
      {"2024-06-01", SecretSource::kConfiguredValue, true},
  };
  for (const auto& c : cases) {
    // The check and the registration must agree on every row, since a caller may ask before it
    // registers.
    EXPECT_EQ(CanBeSecret(c.value, c.source), c.taken) << c.value;
    EXPECT_EQ(RegisterSecretValues(c.value, "value \"x\"", c.source), c.taken) << c.value;
  }
  SetLogSink({});
  // The refused values are "true", "FALSE", "2" and "-3.25", with one log line each. The notes
  // below are fewer because equal ones are merged.
  EXPECT_EQ(logged.size(), 4u);
  std::vector<std::string> notes = TakeUnregisteredSecretNotes();
  ASSERT_EQ(notes.size(), 2u);  // one per distinct note: a boolean, a plain number
  // Taking the notes also empties the list, so a second call finds nothing.
  EXPECT_TRUE(TakeUnregisteredSecretNotes().empty());
  for (const auto& line : notes) {
    EXPECT_NE(line.find("value \"x\" is not redacted from output"), std::string::npos) << line;
    for (const auto& c : cases) EXPECT_EQ(line.find(std::string(TrimSpace(c.value))), std::string::npos) << line;
  }
  EXPECT_EQ(RedactSecrets("it is true: 2+2=4"), "it is true: 2+2=4");
  const std::string m(kRedactionMarker);
  EXPECT_EQ(RedactSecrets("user:pw7only k6abcd"), "user:" + m + " " + m);
}

// Split anywhere, a stream redacts as the whole text does, never passes
// on half a character, and holds back only what could begin a secret.
TEST(Secrets, AStreamRedactsAsTheWholeTextWhereverItIsSplit) {
  // The "ü" takes two bytes, so some of the cuts below fall inside a character as well as inside
  // the secret.
  RegisterSecretValues("stream-secret-ü-42");
  const std::string whole = "one stream-secret-ü-42 two ü stream-secret-ü-4 three stream-secret-ü-42";
  for (size_t a = 0; a <= whole.size(); ++a) {
    // The offsets a and b cut the text into three pieces, and b == a makes the middle one empty.
    // Steps of 7 for b keep the number of runs down while a visits every byte.
    for (size_t b = a; b <= whole.size(); b += 7) {
      SecretStream s;
      std::string out = s.Feed(whole.substr(0, a));
      EXPECT_TRUE(utf8::IsValid(out)) << a;
      out += s.Feed(whole.substr(a, b - a));
      out += s.Feed(whole.substr(b));
      out += s.Finish();
      ASSERT_EQ(out, RedactSecrets(whole)) << a << " " << b;
    }
  }
  SecretStream plain;
  EXPECT_EQ(plain.Feed("ready\n"), "ready\n");
  // "stream-sec" could be the start of the registered value, so it is held back. Finish releases
  // it unchanged, because no more text can complete the secret.
  EXPECT_EQ(plain.Feed("x stream-sec"), "x ");
  EXPECT_EQ(plain.Finish(), "stream-sec");
}

// Log lines quote outside text; the sink gets it without the sequences a
// terminal would run (window title, screen clear), secrets still redacted.
TEST(Log, LinesReachTheSinkWithoutTerminalControls) {
  std::vector<std::string> logged;
  SetLogSink([&](LogLevel, std::string_view line) { logged.emplace_back(line); });
  RegisterSecretValues("sk-log-0123456789");
  // An escape sequence sits in the middle of the secret. The controls have to go before the
  // redaction: in the other order the secret would not match, and removing the sequence afterwards
  // would put it together again.
  LogError("server said: {}", "bad \x1b]0;pwned\x07\x1b[2J\x1b[31mrequest\x1b[0m\r\n key sk-log-\x1b[1m0123456789");
  SetLogSink({});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "server said: bad request\n key " + std::string(kRedactionMarker));
}

TEST(Secrets, NamesEnvironmentAndDotEnvFiles) {
  // Blanks around a name and its letter case make no difference.
  for (auto n : {" openai_api_key ", "DB_PASSWD", "GITHUB_TOKEN", "MY_SECRET_X", "NPM_TOKEN"}) EXPECT_TRUE(IsSecretEnvName(n)) << n;
  for (auto n : {"", "   ", "PATH", "HOME", "TERM"}) EXPECT_FALSE(IsSecretEnvName(n)) << n;
  pelkaris::testing::ScopedEnv a("AWS_SECRET_ACCESS_KEY", "x"), b("PELKARIS_PLAIN_VAR", "y");
  auto env = ChildEnvironment();
  bool plain = false;
  for (auto& e : env) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_NE(e.rfind("AWS_SECRET_ACCESS_KEY=", 0), 0u);
    plain = plain || e == "PELKARIS_PLAIN_VAR=y";
  }
  EXPECT_TRUE(plain);
  // Only the last part of the path counts, and case matters. A suffix needs its own dot:
  // ".env.test" matches, ".envrc" does not.
  struct Case { const char* p; bool want; } cases[] = {
      {"dir/.env", true}, {".env.test", true}, {".ENV", false}, {".envrc", false}, {"env", false}, {"x.env", false}};
  for (auto c : cases) EXPECT_EQ(IsDotEnvFile(c.p), c.want) << c.p;
}

namespace pelkaris::base {
namespace {

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 3 cover each amount of padding. The last string holds a zero byte, so its length
  // is given explicitly.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x10", 3)}) {
    std::string enc = Base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(enc), s) << enc;
    // Without a "=" find returns npos and substr keeps everything; "Zg==" becomes "Zg".
    std::string bare = enc.substr(0, enc.find('='));
    EXPECT_EQ(Base64Decode(bare, false), s) << bare;
  }
  // Four bytes are 32 bits, but six characters carry 36, so the last "g" ends in four unused zero
  // bits. An "h" in its place sets one of them and is refused, which leaves one accepted spelling
  // for each value.
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_FALSE(Base64Decode("Zm9vYg"));        // padding required
  EXPECT_FALSE(Base64Decode("Zm9vYg==", false));  // padding refused
  EXPECT_FALSE(Base64Decode("Zm9v Yg=="));
  EXPECT_FALSE(Base64Decode("Zm9vYh=="));  // stray low bits
  // A single character carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("Z", false));
}

}  // namespace
}  // namespace pelkaris::base
