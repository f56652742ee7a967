/*
 * Tests the session store on real files in a temporary directory, together with the codec, the
 * summary reader and the listing helpers. A session is encoded to one .json file named by its id,
 * may be extended by journal lines beside it, and comes back through Load, List or ResolveID. The
 * fixture gives each test its own directory, and Saved writes files there directly so that their
 * update times can be chosen. The journal tests also rely on the Stored counters of a session,
 * which must agree with what is on disk before the next line is appended.
 */
#include "conversation/store.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "conversation/session_json.h"
#include "support/temp_dir.h"

namespace pelkaris::conversation {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ModeOf;

// Precondition: the file exists under PELKARIS_TEST_DATA, because the result is dereferenced
// directly.
std::string ReadData(const std::string& name) {
  return *base::ReadFile(std::string(PELKARIS_TEST_DATA) + "/" + name);
}

// Meant for literals: s must be a valid RFC 3339 time, as the result is dereferenced directly.
Timestamp T(const char* s) { return *ParseRFC3339(s); }

// The session of golden_session.json, as the turn loop would build it.
Session GoldenSession() {
  // Starts from a default Session rather than NewSession, so that the id and times are fixed and
  // the encoded bytes can be compared with a stored file.
  Session s;
  s.ID = "20250307-143005.123456-789";
  s.CreatedAt = T("2025-03-07T14:30:05.1234567Z");
  s.Cwd = "/home/u/proj";
  s.Model = "gpt-4.1";
  // Filled in by hand instead of through SetGoal, to give StartedAt a fixed value.
  s.Goal.emplace();
  s.Goal->Condition = "make test passes";
  s.Goal->StartedAt = T("2025-03-07T14:31:00.5Z");
  s.MarkPrompt("fix <b> & test");
  // MarkPrompt makes the mark; its time is then replaced by a fixed one so that the output repeats
  // exactly.
  s.Rewinds[0].At = T("2025-03-07T14:30:06Z");
  // The angle brackets, the ampersand and U+2028 pin how the encoder writes such characters. The
  // image has both a data URL and a path, which is the case where saving drops the URL.
  s.AppendUserMessage(NewUserMessage(
      "fix <b> & test \u2028",
      {ContentPart::MakeImage("data:image/png;base64,iVBORw0KGgo=", "high", "/home/u/proj/shot.png")}));
  Message a = NewTextMessage(roles::kAssistant, "");
  a.Reasoning = "look first";
  ToolCall c;
  c.ID = "call_1";
  c.Type = "function";
  c.Function = {"read_file", R"({"path":"a.cpp"})"};
  a.ToolCalls.push_back(c);
  s.AppendAssistant(a);
  Message t = NewTextMessage(roles::kTool, std::string(1000, 'x'));
  t.ToolCallID = "call_1";
  s.AppendTool(t);
  // A count of 0 protects no result by its age, so this one is judged on its content: 1000 bytes,
  // one more than the 999 that PruneToolResultsTest sees left alone.
  PruneToolResults(s, 0);
  s.Usage.Add("gpt-4.1", Usage{1000, 50, 1050, 200, 10}, 0.0125, true);
  return s;
}

// gtest builds a new fixture object for each test, so no session file carries over from one test
// to the next.
class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Must stay declared after tmp: members are initialised in declaration order and this one reads
  // the path of tmp.
  SessionStore store{(tmp.path() / "sessions").string()};

  // Writes a session with one user prompt under a chosen id and update time, going round
  // store.Save. Returns the session as decoded from its own encoding, so it holds what a reader of
  // the file would get.
  Session Saved(std::string id, const char* updated, std::string prompt = "hello", std::string cwd = "/w/p") {
    Session s = NewSession(cwd, "m");
    s.ID = std::move(id);
    s.AppendUser(prompt);
    std::string text = EncodeSession(s);
    Session with_time = *DecodeSession(text);
    with_time.UpdatedAt = T(updated);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a Session.
    EXPECT_TRUE(base::WriteFileAtomic(store.Path(with_time.ID), EncodeSession(with_time), 0600));
    return with_time;
  }
};

TEST_F(StoreTest, SaveWritesTheGoldenFilePrivatelyAndInStorageForm) {
  Session s = GoldenSession();
  Message live_user = s.Messages[0];  // shares the image record
  ASSERT_TRUE(store.Save(s));
  // The update time is not fixed like the other values, so the golden file holds the word
  // UPDATED_AT in its place. It is filled in from s after the save, when s has the time that was
  // written.
  std::string want =
      base::ReplaceAll(ReadData("golden_session.json"), "UPDATED_AT", FormatRFC3339(s.UpdatedAt));
  EXPECT_EQ(*base::ReadFile(store.Path(s.ID)), want);
  EXPECT_EQ(ModeOf(store.Path(s.ID)), 0600u);
  EXPECT_EQ(ModeOf(store.Dir), 0700u);
  EXPECT_EQ(live_user.Parts[1].Image->URL, "") << "the live record is put in storage form too";
  for (const auto& e : fs::directory_iterator(store.Dir)) {
    if (e.path().extension() == ".journal") {
      EXPECT_EQ(fs::file_size(e.path()), 0u) << "the journal is made ready, empty, with the session";
      EXPECT_EQ(ModeOf(e.path()), 0600u);
      continue;
    }
    EXPECT_EQ(e.path().extension(), ".json") << "no temporary file is left behind: " << e.path();
  }
}

TEST_F(StoreTest, MessagesAreNullUntilTheFirstContext) {
  Session s = NewSession("/w", "m");
  // A note goes to the transcript alone, so the session still has no model context, which is
  // stored as null rather than as an empty list.
  s.AppendHistoryNote("only a note");
  ASSERT_TRUE(store.Save(s));
  std::string text = *base::ReadFile(store.Path(s.ID));
  EXPECT_THAT(text, HasSubstr("\n  \"messages\": null\n"));
  auto back = store.Load(s.ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->HasModelContext);
  // The distinction must outlive a load and a save: writing an empty list here would turn "no
  // context yet" into "context emptied".
  ASSERT_TRUE(store.Save(*back));
  EXPECT_THAT(*base::ReadFile(store.Path(s.ID)), HasSubstr("\"messages\": null"));
}

TEST_F(StoreTest, OlderLayoutLoadsWithTranscriptAndRepairedToolCalls) {
  ASSERT_TRUE(base::WriteFileAtomic(store.Path("legacy-1"), ReadData("legacy_session.json"), 0600));
  auto s = store.Load("legacy-1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, "legacy-1");
  EXPECT_EQ(s->Model, "gpt-4o");
  EXPECT_EQ(FormatRFC3339(s->CreatedAt), "2024-11-02T07:15:00Z") << "times are kept in UTC";
  ASSERT_EQ(s->Messages.size(), 5u);
  // The last of the 5 messages is the result that answers call c2; without it the context would
  // hold a call with no answer.
  EXPECT_EQ(s->Messages[4].ToolCallID, "c2");
  EXPECT_EQ(s->History, s->Messages) << "the transcript is derived from the context";

  // The repair was written back once; loading again changes nothing more.
  std::string rewritten = *base::ReadFile(store.Path("legacy-1"));
  EXPECT_THAT(rewritten, HasSubstr("\"history\": ["));
  EXPECT_THAT(rewritten, HasSubstr("\"tool_call_id\": \"c2\""));
  // The second load finds nothing left to repair, so the bytes on disk must stay the same.
  auto again = store.Load("legacy-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*base::ReadFile(store.Path("legacy-1")), rewritten);
  EXPECT_EQ(again->History.size(), 5u);
}

TEST_F(StoreTest, RoundTripThroughSaveListResolveRewindAndLoad) {
  Session s = NewSession("/home/u/proj", "gpt-4.1");
  s.Title = "Round trip";
  s.ExternalID = "host-7";
  s.RouteTier = "strong";
  s.SetGoal("everything survives");
  std::string first = s.MarkPrompt("look at these");
  // Four kinds of part: an image by web address, an inline image without a path, an inline image
  // with a path, and a text.
  Message u = NewUserMessage(
      "look at these", {ContentPart::MakeImage("https://example.com/r.png", "low"),
                        ContentPart::MakeImage("data:image/gif;base64,R0lGODlh", "high"),
                        ContentPart::MakeImage("data:image/png;base64,iVBO", "high", "/home/u/proj/a.png"),
                        ContentPart::MakeText("⟪file a.txt · lines 1-1 of 1 ⟫\n1|a")});
  s.AppendUserMessage(u);
  Message a = NewTextMessage(roles::kAssistant, "Reading <both> & more");
  a.Reasoning = "plan";
  // The two blocks fill complementary fields, so a field dropped by the codec shows up in one or
  // the other.
  a.Thinking = {ThinkingBlock{"t", "sig", "", "rs_1", "enc"}, ThinkingBlock{"", "", "opaque", "", ""}};
  ToolCall c;
  c.ID = "call_9";
  c.Type = "function";
  c.Function = {"grep", R"({"pattern":"a\"b"})"};
  // Free-form JSON has to come back unchanged: the value mixes an integer, a fraction, a string, a
  // null and a boolean inside nested containers.
  c.ExtraContent = base::Json::parse(R"({"k":[1,2.5,"x",null,true]})");
  a.ToolCalls = {c};
  s.AppendAssistant(a);
  Message t = NewTextMessage(roles::kTool, "found\u2029");
  t.ToolCallID = "call_9";
  s.AppendTool(t);
  s.MarkPrompt("second prompt");
  s.AppendUser("second prompt");
  s.Usage.Add("gpt-4.1", Usage{10, 5, 15, 2, 1}, 0.001, true);
  s.Usage.Add("local", Usage{3, 1, 4, 0, 0}, 0, false);
  ASSERT_TRUE(store.Save(s));
  ASSERT_TRUE(store.RememberLast(s.ID));

  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(SessionTitle((*list)[0]), "Round trip");
  // A listed session is a summary: of the four transcript entries it carries just the first user
  // prompt.
  ASSERT_EQ((*list)[0].History.size(), 1u);
  EXPECT_EQ((*list)[0].History[0].Content, "look at these");
  EXPECT_EQ((*list)[0].ExternalID, "host-7");

  // The full id, a 10-character prefix, and three ways to ask for the last session: by word, by a
  // dash with blanks around it, and by an empty text.
  for (std::string ref : {s.ID, s.ID.substr(0, 10), std::string("last"), std::string(" - "), std::string("")}) {
    auto r = store.ResolveID(ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().message();
    // Comparing with s works because Save puts s itself in storage form, so the inline image that
    // has a path has lost its URL on both sides.
    EXPECT_EQ(*r, s) << ref;
  }

  auto loaded = store.Load(s.ID);
  ASSERT_TRUE(loaded);
  // The first mark was made while both lists were empty, so rewinding to it empties both. The
  // saved file must then say "emptied" and not "no context", which HasModelContext checks below.
  ASSERT_TRUE(loaded->RewindTo(first));
  EXPECT_TRUE(loaded->Messages.empty());
  ASSERT_TRUE(store.Save(*loaded));
  auto after = store.Load(s.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *loaded);
  EXPECT_TRUE(after->HasModelContext);
  EXPECT_TRUE(after->Rewinds.empty());
  // The counter stays at 2 although no mark is left; the next mark is therefore #3 and no old id
  // comes back.
  EXPECT_EQ(after->RewindSeq, 2);
}

TEST_F(StoreTest, ListSkipsWhatIsNotASessionFile) {
  // A directory that does not exist counts as a store without sessions, not as an error.
  SessionStore missing{(tmp.path() / "nowhere").string()};
  auto none = missing.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Saved("older", "2025-01-01T00:00:00Z");
  Saved("newer", "2025-02-01T00:00:00Z");
  tmp.Write("sessions/last", "newer\n");
  // This file and the next two hold the bytes of a valid session, so it is the name that must keep
  // them out. broken.json and array.json are the reverse: acceptable names with content that is no
  // session.
  tmp.Write("sessions/last.json", (*base::ReadFile(store.Path("older"))));
  tmp.Write("sessions/UPPER.JSON", (*base::ReadFile(store.Path("older"))));
  tmp.Write("sessions/.hidden.json", (*base::ReadFile(store.Path("older"))));
  tmp.Write("sessions/broken.json", "{\"id\": \"broken\", \"history\": [");
  tmp.Write("sessions/array.json", "[1,2]");
  // A directory can carry the extension as well; it has to be passed over without failing the
  // listing.
  fs::create_directories(fs::path(store.Dir) / "folder.json");
  auto list = store.List();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.ID);
  // Ordered by update time, newest first, and not by name or by order of writing.
  EXPECT_THAT(ids, ::testing::ElementsAre("newer", "older"));
  auto latest = store.LatestConversation();
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "newer");
}

// The latest conversation skips sessions without a prompt (a chat opened
// and left) and the one named as the current; with only empty ones left,
// the newest of them.
TEST_F(StoreTest, TheLatestConversationHoldsAPromptAndIsNotTheCurrentOne) {
  Saved("talked", "2025-01-01T00:00:00Z");
  Saved("talked-later", "2025-01-02T00:00:00Z");
  // Built by hand because Saved appends a prompt to what it writes. Its date is the newest of the
  // three, so picking by time alone would choose it.
  Session empty = NewSession("/w/p", "m");
  empty.ID = "left-empty";
  empty.UpdatedAt = T("2025-03-01T00:00:00Z");
  ASSERT_TRUE(base::WriteFileAtomic(store.Path(empty.ID), EncodeSession(empty), 0600));
  struct Case {
    // Naming "left-empty" as the current one changes nothing, since it has no prompt and is passed
    // over anyway; naming "talked-later" moves the choice to the older "talked".
    std::string except, want;
  } cases[] = {{"", "talked-later"}, {"talked-later", "talked"}, {"left-empty", "talked-later"}};
  for (const auto& c : cases) {
    auto got = store.LatestConversation(c.except);
    ASSERT_TRUE(got) << c.except;
    EXPECT_EQ(*got, c.want) << c.except;
  }
  auto resolved = store.ResolveID("latest");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ID, "talked-later");
  ASSERT_TRUE(store.Delete("talked"));
  ASSERT_TRUE(store.Delete("talked-later"));
  // With both talks deleted, the session without a prompt is the fallback. Excluding that one too
  // leaves nothing, which is reported with its own code.
  auto only_empty = store.LatestConversation();
  ASSERT_TRUE(only_empty);
  EXPECT_EQ(*only_empty, "left-empty");
  auto none_other = store.LatestConversation("left-empty");
  ASSERT_FALSE(none_other);
  EXPECT_TRUE(none_other.error().Is(kNoSessionsCode));
}

// Serves a text in 4096-byte chunks and counts what it handed out.
class CountingBuf : public std::streambuf {
 public:
  explicit CountingBuf(std::string data) : data_(std::move(data)) {}
  // Counts whole chunks: a reader that uses one byte of a chunk is charged for all of it, so
  // limits on this number need room for a chunk.
  size_t served = 0;

 protected:
  // Called by the stream when the current chunk is used up. A text of 10000 bytes is served as
  // 4096, 4096 and 1808, then end of file.
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    size_t n = std::min<size_t>(4096, data_.size() - pos_);
    char* p = data_.data() + pos_;
    // The get area points straight into data_, so data_ must not change while the stream is being
    // read.
    setg(p, p, p + n);
    pos_ += n;
    served += n;
    // to_int_type maps the byte to a non-negative value; a plain conversion of the char 0xFF could
    // be mistaken for end of file.
    return traits_type::to_int_type(*p);
  }

 private:
  std::string data_;
  // Offset of the first byte not yet handed out.
  size_t pos_ = 0;
};

TEST(SessionSummaryTest, ReadsOnlyTheHeadOfALargeFile) {
  Session s = NewSession("/w", "m");
  s.Title = "big";
  s.AppendUser("the first prompt");
  for (int i = 0; i < 2000; ++i) s.AppendAssistant(NewTextMessage("", std::string(1000, 'a' + i % 26)));
  std::string text = EncodeSession(s);
  // 2000 answers of 1000 bytes, written once in the history and once in the messages, pass
  // 4,000,000 bytes. This makes sure that the limit of two chunks below means something.
  ASSERT_GT(text.size(), 4000000u);
  CountingBuf buf(text);
  std::istream in(&buf);
  auto r = DecodeSessionSummary(in, s.ID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "big");
  ASSERT_EQ(r->History.size(), 1u);
  EXPECT_EQ(r->History[0].Content, "the first prompt");
  EXPECT_TRUE(r->Messages.empty());
  EXPECT_LE(buf.served, 8192u) << "reading stops at the first prompt";
}

TEST(SessionSummaryTest, AFarFirstPromptEndsTheReadingAtTheCap) {
  // A first prompt of images only is passed over; the next text prompt
  // comes after a long answer.
  Session s = NewSession("/w", "m");
  s.Title = "images";
  s.AppendUserMessage(NewUserMessage("", {ContentPart::MakeImage("data:image/png;base64,AA==", "", "")}));
  // 3 << 20 is 3145728 bytes of answer standing between the head of the file and the next text
  // prompt.
  s.AppendAssistant(NewTextMessage("", std::string(3 << 20, 'a')));
  s.AppendUser("later text");
  CountingBuf buf(EncodeSession(s));
  std::istream in(&buf);
  auto r = DecodeSessionSummary(in, s.ID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "images");
  // Reaching the cap is not an error: the fields read so far are kept and the prompt is simply
  // left out.
  EXPECT_TRUE(r->History.empty());
  // The extra 4096 is one chunk, since the buffer cannot serve less than that before the reader
  // sees that it has passed the cap.
  EXPECT_LE(buf.served, kSummaryReadCap + 4096);
}

// A prompt counts when its role is user and its content is not blank. Text held in parts alone is
// passed over, blank history falls back to messages, keys match in either case, and the content
// comes back with its blanks untouched.
TEST(SessionSummaryTest, FirstPromptRules) {
  struct Case {
    const char* json;
    const char* prompt;  // nullptr: no prompt found
  } cases[] = {
      {R"({"id":"a","history":[{"role":"user","parts":[{"type":"text","text":"only parts"}]},)"
       R"({"role":"assistant","content":"x"},{"role":"user","content":"  real  "}]})",
       "  real  "},
      {R"({"id":"a","history":[{"role":"user","content":"  "}],"messages":[{"role":"user","content":"from messages"}]})",
       "from messages"},
      {R"({"id":"a","history":null,"messages":{"not":"a list"}})", nullptr},
      {R"({"id":"a","HISTORY":[{"ROLE":"user","content":"case"}]})", "case"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.json);
    auto r = DecodeSessionSummary(in, "a");
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    if (c.prompt) {
      ASSERT_EQ(r->History.size(), 1u) << c.json;
      EXPECT_EQ(r->History[0].Content, c.prompt);
    } else {
      EXPECT_TRUE(r->History.empty()) << c.json;
    }
  }
  std::istringstream not_object("[1]");
  auto bad = DecodeSessionSummary(not_object, "x1");
  ASSERT_FALSE(bad);
  // The id passed in is the one thing that can identify the file here, so the error has to repeat
  // it.
  EXPECT_THAT(bad.error().message(), HasSubstr("x1"));

  // Reading ends at the first user prompt, so the text after the list is not looked at.
  std::istringstream list(R"([{"role":"assistant","content":"a"},{"role":"user","content":"b"}] trailing)");
  EXPECT_EQ(*FirstUserPrompt(list), "b");
  std::istringstream scalar("42");
  // A value that is not a list gives an empty prompt, whereas a role of the wrong type below gives
  // an error.
  EXPECT_EQ(*FirstUserPrompt(scalar), "");
  std::istringstream bad_role(R"([{"role":5}])");
  EXPECT_FALSE(FirstUserPrompt(bad_role));
}

TEST_F(StoreTest, ResolveIDByPrefixAndItsFailures) {
  Saved("20250101-aaa", "2025-01-01T00:00:00Z");
  Saved("20250101-aab", "2025-01-02T00:00:00Z");
  Saved("20250101-aab-long", "2025-01-03T00:00:00Z");
  // A valid session one level above the store directory. Joining "../outside" to the directory
  // would find it, so the refusal below has to come from the reference itself.
  tmp.Write("outside.json", *base::ReadFile(store.Path("20250101-aaa")));

  auto exact = store.ResolveID("20250101-aab");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->ID, "20250101-aab") << "an exact id wins over longer ids it prefixes";
  auto unique = store.ResolveID("20250101-aaa");
  ASSERT_TRUE(unique);
  // All three ids start with this text and none equals it, so the message has to give the count 3.
  auto amb = store.ResolveID("20250101-aa");
  ASSERT_FALSE(amb);
  EXPECT_TRUE(amb.error().Is(kAmbiguousCode));
  EXPECT_THAT(amb.error().message(), HasSubstr("3"));
  auto none = store.ResolveID("zzz");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("zzz"));
  for (const char* ref : {"../outside", "/etc/passwd", "a/b", ".hidden"}) {
    EXPECT_FALSE(store.ResolveID(ref)) << ref;
    EXPECT_FALSE(store.Load(ref)) << ref;
  }
  SessionStore empty{(tmp.path() / "empty").string()};
  auto latest = empty.LatestConversation();
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().Is(kNoSessionsCode));
}

TEST_F(StoreTest, DeleteRemovesTheLastMarkerAndRefusesOtherNames) {
  Saved("one", "2025-01-01T00:00:00Z");
  Saved("two", "2025-01-02T00:00:00Z");
  ASSERT_TRUE(store.RememberLast("one"));
  EXPECT_EQ(*base::ReadFile(fs::path(store.Dir) / "last"), "one\n");
  EXPECT_EQ(*store.LastID(), "one");
  // The id is trimmed before use; the marker names "one" and must outlive this call.
  ASSERT_TRUE(store.Delete(" two "));
  EXPECT_TRUE(base::PathExists(fs::path(store.Dir) / "last")) << "another session's marker stays";
  ASSERT_TRUE(store.Delete("one"));
  EXPECT_FALSE(base::PathExists(store.Path("one")));
  EXPECT_FALSE(base::PathExists(fs::path(store.Dir) / "last"));

  // Exists so that "../victim" would have something to remove; its survival is checked after the
  // loop.
  tmp.Write("victim.json", "{}");
  // "last" is the name of the marker file, and a blank id names no session, so both are refused
  // like a path that leaves the directory.
  for (const char* id : {"last", "", "  ", "../victim"}) {
    auto r = store.Delete(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(kRefusedCode)) << id;
  }
  EXPECT_TRUE(base::PathExists(tmp.path() / "victim.json"));
  EXPECT_FALSE(store.Delete("gone")) << "a missing file is reported";
  EXPECT_FALSE(store.RememberLast("../x"));
}

TEST_F(StoreTest, DisabledStoreWritesNothingButStillReads) {
  Saved("kept", "2025-01-01T00:00:00Z");
  // The second member turns writing off. It shares the directory with store, so what the other one
  // saved can still be read.
  SessionStore off{store.Dir, true};
  Session s = NewSession("/w", "m");
  // Writing nothing counts as success here, so callers need no special case for a disabled store.
  ASSERT_TRUE(off.Save(s));
  ASSERT_TRUE(off.RememberLast(s.ID));
  EXPECT_FALSE(base::PathExists(store.Path(s.ID)));
  EXPECT_FALSE(base::PathExists(fs::path(store.Dir) / "last"));
  EXPECT_EQ(off.List()->size(), 1u);
  EXPECT_TRUE(off.Load("kept"));
  // A blank directory behaves the same way: the save succeeds although there is no place to write
  // to.
  SessionStore nowhere{"  "};
  EXPECT_TRUE(nowhere.Save(s));
}

TEST_F(StoreTest, ANewSessionNeverOverwritesAnotherWithTheSameId) {
  Session a = NewSession("/w", "m");
  a.AppendUser("from process a");
  // Copied before either is saved, so both carry the same id and neither is known to be on disk.
  Session b = a;  // another process made the same id in the same instant
  // Emptied so that the two conversations differ and a lost or mixed one would be noticed below.
  b.History.clear();
  b.Messages.clear();
  b.MarkPrompt("b's prompt");
  b.AppendUser("from process b");
  ASSERT_TRUE(store.Save(a));
  // The file of a already exists and b has not been stored before, so b moves to a new id instead
  // of replacing it. Save changes b in place, and callers must read the id again afterwards.
  ASSERT_TRUE(store.Save(b));
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(b.ID, a.ID + "-2");
  EXPECT_EQ(b.Rewinds[0].ID, b.ID + "#1") << "marks follow the new id";
  EXPECT_EQ(store.Load(a.ID)->History[0].Content, "from process a");
  EXPECT_EQ(store.Load(b.ID)->History[0].Content, "from process b");
  b.AppendUser("more");
  std::string id = b.ID;
  // From now on b is known to own its file, so an existing file no longer causes a new id.
  ASSERT_TRUE(store.Save(b));
  EXPECT_EQ(b.ID, id) << "later saves overwrite the session's own file";
}

TEST_F(StoreTest, ExternalIdsFindOrCreateOneSession) {
  auto made = store.LoadOrCreateByExternalID("  ext-1 ", "/w", "m");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->ExternalID, "ext-1");
  // The external id alone decides: the other folder and model play no part in finding the session.
  auto again = store.LoadOrCreateByExternalID("ext-1", "/elsewhere", "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, made->ID);
  auto found = store.FindByExternalID("ext-1");
  // Two levels of result: the outer one fails on an error, the inner one is empty when no session
  // has the id. An unknown id is therefore a success with nothing in it, and a blank id an error.
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(*store.FindByExternalID("ext-2"));
  EXPECT_FALSE(store.FindByExternalID("  "));
  EXPECT_FALSE(store.LoadOrCreateByExternalID("", "/w", "m"));
}

// Numbers too large for the field are clamped, not refused. 9.3e18 lies just above INT64_MAX,
// about 9.22e18, and so becomes INT64_MAX. A form with an exponent is accepted when its value is
// whole, as 4.0e3 gives 4000.
TEST(SessionCodecTest, StoredNumbersBeyondInt64AreHeldAtTheEnds) {
  struct Case {
    const char* number;
    int64_t want;
  } cases[] = {
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"9.3e18", INT64_MAX},
      {"-9.3e18", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"4.0e3", 4000},
  };
  for (const auto& c : cases) {
    // The number goes to a usage counter and to rewind_seq, two places that have to clamp alike.
    // The doubled braces are how fmt writes a single one.
    std::string text = fmt::format(R"({{"id":"n","usage":{{"prompt_tokens":{}}},"rewind_seq":{}}})", c.number, c.number);
    auto r = DecodeSession(text);
    ASSERT_TRUE(r) << c.number << ": " << r.error().message();
    EXPECT_EQ(r->Usage.PromptTokens, c.want) << c.number;
    EXPECT_EQ(r->RewindSeq, c.want) << c.number;
  }
  // A fraction has no nearest end to be held at, so it is refused with the name of the field.
  auto fraction = DecodeSession(R"({"id":"n","rewind_seq":2.5})");
  ASSERT_FALSE(fraction);
  EXPECT_THAT(fraction.error().message(), HasSubstr("rewind_seq"));
}

// What the listing shows and what loading opens are one decision per file.
TEST_F(StoreTest, ListingAndLoadingAgreeOnEveryFile) {
  // The inner id "x" matches none of the file names, so the lookup below also depends on the file
  // name being the id.
  const std::string good = R"({"id":"x","title":"T","history":[{"role":"user","content":"hi"}],"messages":null})";
  // Without a user prompt a summary cannot stop early, so these cases cover the reading that runs
  // to the end of the text.
  const std::string no_prompt = R"({"id":"x","title":"T","history":[{"role":"assistant","content":"a"}]})";
  struct Case {
    const char* name;
    std::string text;
    const char* title;  // nullptr: neither listed nor opened
  } cases[] = {
      {"bom", "\xEF\xBB\xBF" + good, "T"},
      {"bom-no-prompt", "\xEF\xBB\xBF" + no_prompt + "\n", "T"},
      {"trailing", good + " x", nullptr},
      {"trailing-no-prompt", no_prompt + "{}", nullptr},
      {"two-boms", "\xEF\xBB\xBF\xEF\xBB\xBF" + good, nullptr},
      {"bad-utf8", R"({"id":"x","title":"caf)" "\xE9" R"(","history":[{"role":"user","content":"hi"}]})",
       "caf\xEF\xBF\xBD"},
      {"bad-utf8-after-prompt", good.substr(0, good.size() - 1) + ",\"route_tier\":\"\xFF\"}", "T"},
      {"cut-at-end", good.substr(0, good.size() - 3), nullptr},
      {"cut-before-prompt", good.substr(0, 30), nullptr},
  };
  // One leading byte order mark is skipped and a second is not. An invalid byte such as E9 becomes
  // U+FFFD. Cutting 3 bytes off leaves "messages":nu at the end, which is damaged only after the
  // prompt, so the listing has to look past the point where a summary could stop.
  for (const auto& c : cases) tmp.Write(std::string("sessions/") + c.name + ".json", c.text);
  auto list = store.List();
  ASSERT_TRUE(list);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = store.Load(c.name);
    // Compared with the file name, which replaces the inner id in listed sessions too.
    auto it = std::find_if(list->begin(), list->end(), [&](const Session& r) { return r.ID == c.name; });
    EXPECT_EQ(it != list->end(), c.title != nullptr) << "listed";
    EXPECT_EQ(loaded.has_value(), c.title != nullptr) << (loaded ? "" : loaded.error().message());
    if (c.title && it != list->end() && loaded) {
      EXPECT_EQ(it->Title, c.title);
      EXPECT_EQ(loaded->Title, c.title);
    }
  }
}

TEST_F(StoreTest, TheFileNameIsTheSessionId) {
  // A copy of a session keeps the original's inner id; one written by hand
  // may have none. Either must save back to its own file.
  Saved("original", "2025-01-01T00:00:00Z", "original prompt");
  std::string text = *base::ReadFile(store.Path("original"));
  // The inner id of this copy is still "original". Trusting it would make the save below overwrite
  // the other file.
  tmp.Write("sessions/copy.json", text);
  tmp.Write("sessions/noid.json",
            R"({"history":[{"role":"user","content":"no id here"}],"rewinds":[{"id":"#1","history":0}]})");

  auto listed = store.List();
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.ID);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("original", "copy", "noid"));

  auto copy = store.Load("copy");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->ID, "copy");
  // One prompt plus this one makes 2 entries in the copy, while the original keeps its 1.
  copy->AppendUser("said in the copy");
  ASSERT_TRUE(store.Save(*copy));
  EXPECT_EQ(store.Load("original")->History.size(), 1u) << "the original is untouched";
  EXPECT_EQ(store.Load("copy")->History.size(), 2u);

  auto noid = store.Load("noid");
  ASSERT_TRUE(noid) << noid.error().message();
  EXPECT_EQ(noid->ID, "noid");
  // The file had no id, so the one taken from its name is what gets written, together with the
  // renamed mark "#1".
  ASSERT_TRUE(store.Save(*noid));
  auto again = store.Load("noid");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "noid");
  EXPECT_EQ(again->Rewinds[0].ID, "noid#1") << "marks follow the id";
}

TEST(SessionSummaryTest, PrefixReadsAgreeWithTheWholeText) {
  // The listing reads growing heads of a file; tokens cut at the end of a
  // head (a character, an escape, a number, a literal) must read as in the
  // whole text. Padding moves every token across the first head's end.
  const std::string title = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \\ud83d\\ude00 \\u00e9 end";
  // 17 bytes stand before the padding, so the cwd value ends somewhere from byte 3917 to byte
  // 4116. A cut at 4096 thus lands on another spot with each step, among them the inside of the
  // raw and the escaped characters of the title.
  for (size_t pad = 3900; pad < 4100; ++pad) {
    std::string text = fmt::format(
        R"({{"id":"p","cwd":"{}","title":"{}","route_tier":"{}","rewind_seq":1234567,"goal":null,)"
        R"("usage":{{"cost_usd":0.125}},"history":[{{"role":"user","content":"\u00e9 first"}}],"messages":null}})",
        std::string(pad, 'c'), title, std::string(pad % 7, 'r'));
    // The whole decoder is the reference; the summary must agree with it for each padding.
    auto whole = DecodeSession(text);
    ASSERT_TRUE(whole) << whole.error().message();
    std::istringstream in(text);
    auto head = DecodeSessionSummary(in, "p");
    ASSERT_TRUE(head) << pad << ": " << head.error().message();
    EXPECT_EQ(head->Title, whole->Title) << pad;
    EXPECT_EQ(head->RewindSeq, 1234567) << pad;
    EXPECT_EQ(head->Usage.CostUSD, 0.125) << pad;
    ASSERT_EQ(head->History.size(), 1u) << pad;
    EXPECT_EQ(head->History[0].Content, "\xC3\xA9 first") << pad;
  }
}

TEST_F(StoreTest, ADamagedFileIsNamedNotTakenForAMissingOne) {
  Saved("20250101-good", "2025-01-01T00:00:00Z");
  tmp.Write("sessions/20250102-bad.json", R"({"id":"20250102-bad","history":[{"role":)");
  // The full id and a prefix that matches just the damaged file must give the same answer, with
  // the path of the file in the message.
  for (const char* ref : {"20250102-bad", "20250102"}) {
    SCOPED_TRACE(ref);
    auto r = store.ResolveID(ref);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDamagedCode)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(store.Path("20250102-bad")));
    EXPECT_THAT(r.error().message(), HasSubstr("damaged"));
  }
  // Nothing starts with this text, so the code is the plain "not found" and differs from the one
  // for damage.
  auto missing = store.ResolveID("20250103");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::codes::kNotFound));
  EXPECT_TRUE(store.ResolveID("20250101")) << "a prefix shared with nothing damaged still resolves";
}

TEST_F(StoreTest, LeftoversOfInterruptedSavesAreSweptWhenOld) {
  Saved("keep", "2025-01-01T00:00:00Z");
  const fs::path dir = store.Dir;
  // The file is written first and its time moved back afterwards, since writing sets the time to
  // now.
  auto age = [&](const std::string& name, int seconds) {
    tmp.Write("sessions/" + name, "partial");
    auto t = fs::last_write_time(dir / name);
    fs::last_write_time(dir / name, t - std::chrono::seconds(seconds));
  };
  // A minute past the limit, so that the result does not hang on the exact second.
  const int old = static_cast<int>(kStaleTempSeconds) + 60;
  age(".keep.json.tmp-0123456789ab", old);  // ours, old: removed
  age(".last.tmp-abcdef012345", old);       // ours, old: removed
  age(".keep.json.tmp-fedcba987654", 5);    // ours, a save in progress: kept
  age(".notes.txt.tmp-0123456789ab", old);  // not a store file: kept
  age("keep.json.tmp-0123456789ab", old);   // not our pattern: kept
  age(".keep.json.tmp-0123", old);          // not our pattern: kept
  fs::create_directory(dir / ".dir.json.tmp-0123456789ab");
  // Listing is what triggers the sweep; its result is not looked at further.
  ASSERT_TRUE(store.List());
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"keep.json", ".keep.json.tmp-fedcba987654", ".notes.txt.tmp-0123456789ab",
                                          "keep.json.tmp-0123456789ab", ".keep.json.tmp-0123",
                                          ".dir.json.tmp-0123456789ab"}));

  // The first save of a session sweeps too.
  age(".keep.json.tmp-00000000000a", old);
  Session s = NewSession("/w", "m");
  ASSERT_TRUE(store.Save(s));
  EXPECT_FALSE(fs::exists(dir / ".keep.json.tmp-00000000000a"));
}

TEST(ListingTextTest, ClipOneLine) {
  const std::string sixty(60, 'a');
  // Exactly at the limit nothing is cut. One more byte, and the text is cut to 59 so that the
  // ellipsis fits in as the 60th.
  EXPECT_EQ(ClipOneLine(sixty, 60), sixty);
  EXPECT_EQ(ClipOneLine(sixty + "b", 60), std::string(59, 'a') + "…");
  EXPECT_EQ(ClipOneLine("a\nb", 60), "a b");
  // A cut never splits a character: "é" is two bytes.
  std::string clipped = ClipOneLine("aé" + std::string(10, 'x'), 3);
  // The limit is measured in bytes, with the ellipsis taken as one. A limit of 3 leaves 2 for the
  // text, the second of which is the first half of "é", so the cut moves back to 1.
  EXPECT_EQ(clipped, "a…");
}

TEST(ListingTextTest, FormatSessionTime) {
  testing::ScopedEnv tz("TZ", "UTC");
  // The C library may go on using the zone it read earlier, so it is told to read TZ again.
  tzset();
  // Early in the day on purpose: 22:10 of the day before is less than 7 hours back and still has
  // to read "Yesterday".
  const Timestamp now = T("2025-03-07T05:00:00Z");
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {Timestamp{}, ""},
      {T("2025-03-07T01:02:00Z"), "Today 01:02"},
      {T("2025-03-06T22:10:00Z"), "Yesterday 22:10"},
      {T("2025-03-05T23:00:00Z"), "1 day ago"},  // 30 hours, two calendar days back
      {T("2025-03-03T05:00:00Z"), "4 days ago"},
      {T("2025-02-27T05:00:00Z"), "Feb 27"},
      {T("2024-12-31T05:00:00Z"), "Dec 31, 2024"},
  };
  // Recent times show the clock, then come counted days, then the date. The year is added only
  // when it differs from that of now, as for Dec 31, 2024.
  for (const auto& c : cases) EXPECT_EQ(FormatSessionTime(c.t, now), c.want) << FormatRFC3339(c.t);
}

TEST(ListingTextTest, TitlesNamesAndFolders) {
  Session s;
  EXPECT_EQ(SessionTitle(s), kUntitledSession);
  // The blank message is passed over; the second is trimmed and its line break becomes a space.
  s.Messages = {NewTextMessage("user", "  "), NewTextMessage("user", " from messages\nline ")};
  EXPECT_EQ(SessionTitle(s), "from messages line");
  // A set title wins over the messages but is clipped like them, from 70 characters to 59 and an
  // ellipsis.
  s.Title = std::string(70, 't');
  EXPECT_EQ(SessionTitle(s), std::string(59, 't') + "…");

  EXPECT_EQ(ShortProjectName(" /home/u/proj/ "), "proj");
  // The root, "." and an empty path have no last part to show, so the name is empty.
  EXPECT_EQ(ShortProjectName("/"), "");
  EXPECT_EQ(ShortProjectName("."), "");
  EXPECT_EQ(ShortProjectName(""), "");
  // Both sides are normalised before comparing: "b/.." cancels out, and doubled or trailing
  // slashes do not count.
  EXPECT_TRUE(SameFolder("/a/b/../c/", "/a//c"));
  EXPECT_FALSE(SameFolder("/a/C", "/a/c"));
  // A blank path is no folder, so it does not match even itself.
  EXPECT_FALSE(SameFolder(" ", " "));

  Session here, there;
  here.Cwd = "/p/x";
  there.Cwd = "/p/y";
  // With true, only sessions of the given folder are kept, whatever its trailing slash; with
  // false, the folder is ignored.
  EXPECT_EQ(FilterSessions({here, there}, "/p/x/", true).size(), 1u);
  EXPECT_EQ(FilterSessions({here, there}, "/p/x/", false).size(), 2u);
}

TEST(UsageTotalsTest, TallyAndItsStoredForm) {
  UsageTotals fresh;
  // Three counters are written even at zero; the remaining ones are left out of the stored form.
  EXPECT_EQ(base::DumpJson(ToJson(fresh)), R"({"requests":0,"prompt_tokens":0,"completion_tokens":0})");
  // With no prompt tokens there is nothing to divide by, and the rate is 0.
  EXPECT_EQ(fresh.CacheHitRate(), 0);

  UsageTotals u;
  u.Add("m", Usage{100, 10, 110, 25, 3}, 0.5, true);
  u.Add("m", Usage{100, 10, 110, 25, 0}, 0, false);
  EXPECT_EQ(u.Requests, 2);
  EXPECT_EQ(u.UnpricedRequests, 1);
  // One unpriced request is enough to mark the whole model as unpriced, although the first one had
  // a price.
  EXPECT_FALSE(u.ByModel.at("m").Priced);
  EXPECT_EQ(u.ByModel.at("m").Requests, 2);
  // 25 + 25 cached tokens out of 100 + 100 prompt tokens.
  EXPECT_DOUBLE_EQ(u.CacheHitRate(), 0.25);
  auto back = UsageTotalsFromJson(ToJson(u));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
}

TEST(SessionCodecTest, RejectsDamagedFilesWithAReason) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"id": "a", "messages": [{"role": 5}]})", "role"},
      {R"({"id": "a", "created_at": "yesterday"})", "created_at"},
      {R"({"id": "a", "rewinds": [{"history": 1.5}]})", "history"},
      {R"({"id": "a", "history": [)", "byte"},
      {R"("just a string")", "session"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSession(c.text);
    ASSERT_FALSE(r) << c.text;
    // The reason has to point at the place: the name of the field for a wrong type, and a byte
    // position for JSON that breaks off.
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.text;
  }
  auto escapes = DecodeSession(R"({"id":"e","title":"a\u003cb\ud83d\ude00\n\"","model":null})");
  ASSERT_TRUE(escapes) << escapes.error().message();
  EXPECT_EQ(escapes->Title, "a<b😀\n\"");
}

// A whole write from the pieces kept per message is the file the whole
// encoder writes, byte for byte, for every shape a session file takes.
TEST(SessionFileParts, AssembledFromPiecesIsTheWholeEncoding) {
  std::vector<std::pair<std::string, Session>> cases;
  cases.emplace_back("golden", GoldenSession());
  cases.emplace_back("fresh, no model context", NewSession("/w", "m"));
  Session notes = NewSession("/w", "m");
  notes.AppendHistoryNote("only a note");
  cases.emplace_back("history without context", notes);
  Session empty_context = NewSession("/w", "m");
  // An empty context that does exist. It must not be encoded like the fresh session above, which
  // has none.
  empty_context.HasModelContext = true;
  empty_context.MarkPrompt("p");
  cases.emplace_back("empty context with a mark", empty_context);
  Session compacted = GoldenSession();
  // Replacing the context leaves the mark of the golden session without a context position, which
  // the pieces have to encode the same way.
  compacted.ReplaceModelContext({NewTextMessage(roles::kUser, "summary <of> it")}, "Compacted.");
  compacted.Title = "t";
  compacted.RouteTier = "light";
  cases.emplace_back("compacted", compacted);
  for (auto& [name, sess] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::shared_ptr<const std::string>> h, m;
    // Each message is encoded on its own, with no knowledge of its position. Separators and the
    // frame around the lists have to come from AssembleSessionFile.
    for (const auto& msg : sess.History) h.push_back(std::make_shared<const std::string>(EncodeFileMessage(msg)));
    for (const auto& msg : sess.Messages) m.push_back(std::make_shared<const std::string>(EncodeFileMessage(msg)));
    EXPECT_EQ(AssembleSessionFile(EncodeSessionParts(sess), h, m), EncodeSession(sess));
  }
}

// Journal lines as a saver appends them: each names the file and the list
// lengths it continues from.
void AppendStep(const SessionStore& store, Session& s, const std::string& text) {
  s.AppendUser(text);
  s.UpdatedAt = NextSaveTime(s.UpdatedAt);
  ASSERT_TRUE(store.AppendJournal(s.ID, JournalLine(s)));
  // The counters may move only after the append: JournalLine works out from them what is new.
  // Raised earlier, they would claim this message as already stored and the line would leave it
  // out.
  s.Stored.History = static_cast<int64_t>(s.History.size());
  s.Stored.Messages = static_cast<int64_t>(s.Messages.size());
  s.Stored.RewindMarks = static_cast<int64_t>(s.Rewinds.size());
  ++s.Stored.JournalRecords;
}

TEST_F(StoreTest, JournalLinesExtendTheFileAndATornOrOlderLineIsLeftOut) {
  Session s = NewSession("/w", "m");
  s.AppendUser("first");
  ASSERT_TRUE(store.Save(s));
  const std::string file_before = *base::ReadFile(store.Path(s.ID));
  for (int i = 0; i < 3; ++i) AppendStep(store, s, "step " + std::to_string(i));
  s.Title = "named in the last step";
  // The transcript holds 4 entries at this point, "first" and steps 0 to 2, which is the position
  // the mark must have after loading.
  s.MarkPrompt("step 3");
  AppendStep(store, s, "step 3");
  EXPECT_EQ(*base::ReadFile(store.Path(s.ID)), file_before) << "a step leaves the file as it was";
  EXPECT_EQ(ModeOf(store.JournalPath(s.ID)), 0600u);
  {
    std::ofstream torn(store.JournalPath(s.ID), std::ios::app);
    // The base and the lengths 5 5 1 fit the stored state, so this line can be turned away only
    // because it is incomplete.
    torn << s.Stored.Base << "\t5 5 1\t{\"history\":[{\"role\":\"user\",\"content\":\"never fin";
  }
  // Held elsewhere: read with the journal, nothing written.
  {
    // The lock lives to the end of this block. Load must not wait for it or fail, and must leave
    // the journal to the holder.
    auto hold = store.Lock(s.ID);
    ASSERT_TRUE(hold);
    auto held = store.Load(s.ID);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_EQ(held->History.size(), 5u);
    EXPECT_EQ(held->History.back().Content, "step 3");
    EXPECT_EQ(held->Title, "named in the last step");
    ASSERT_EQ(held->Rewinds.size(), 1u);
    EXPECT_EQ(held->Rewinds[0].History, 4);
    EXPECT_TRUE(fs::exists(store.JournalPath(s.ID)));
  }
  // Free: the journal is folded into the file and goes.
  auto loaded = store.Load(s.ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->History.size(), 5u);
  EXPECT_FALSE(fs::exists(store.JournalPath(s.ID)));
  // Decodes the file alone, without any journal, to show that the steps really are in it now.
  auto reread = DecodeSession(*base::ReadFile(store.Path(s.ID)));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->History.size(), 5u);
  EXPECT_EQ(reread->Title, "named in the last step");

  // A journal of an older file (a crash after the whole write, before its
  // journal went) is never taken into the newer one.
  Session older = *loaded;
  // This copy still carries the Stored state of the file as it is now, so the line names that file
  // as its base.
  AppendStep(store, older, "written against the old file");
  const std::string stale = *base::ReadFile(store.JournalPath(s.ID));
  loaded->AppendUser("rewritten whole");
  ASSERT_TRUE(store.Save(*loaded));
  // The journal is put back after the whole write, which is the state a crash between the two
  // steps would leave behind.
  ASSERT_TRUE(base::WriteFileAtomic(store.JournalPath(s.ID), stale, 0600));
  auto after = store.Load(s.ID);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->History.back().Content, "rewritten whole");
  // The 5 folded entries and "rewritten whole"; a stale line taken in would make 7.
  EXPECT_EQ(after->History.size(), 6u);
  EXPECT_FALSE(fs::exists(store.JournalPath(s.ID))) << "the stale journal is removed";
}

TEST_F(StoreTest, NothingIsWrittenWhenNothingButTheTimeChanged) {
  Session s = NewSession("/w", "m");
  s.AppendUser("hello");
  ASSERT_TRUE(store.Save(s));
  struct stat first {};
  ASSERT_EQ(::stat(store.Path(s.ID).c_str(), &first), 0);
  // Compares inodes and not contents: a save that replaces the file gives it a new inode even when
  // the bytes are equal.
  ASSERT_TRUE(store.Save(s));
  auto loaded = store.Load(s.ID);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(store.Save(*loaded));  // resume, then quit
  struct stat second {};
  ASSERT_EQ(::stat(store.Path(s.ID).c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the file was replaced";
  loaded->Title = "a change";
  // The counterpart: a real change must give a new inode, otherwise the equality above would prove
  // nothing.
  ASSERT_TRUE(store.Save(*loaded));
  ASSERT_EQ(::stat(store.Path(s.ID).c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
}

}  // namespace
}  // namespace pelkaris::conversation
