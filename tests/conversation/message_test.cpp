/*
 * Covers the message record and what is built on it: the views for display, summary and API, the
 * JSON form, the marked notes placed in message text, and the folding of a streamed answer into
 * one result. Messages are made with NewUserMessage or given raw parts, then compared with exact
 * strings, since small differences in trimming and fallback are the point. The stream tests use a
 * client that plays queued answers in order.
 */
#include "conversation/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conversation/chat.h"
#include "conversation/scripted_client.h"

namespace pelkaris::conversation {
namespace {

using ::testing::ElementsAre;

// Sets the parts just as given, without the trimming NewUserMessage does, so blank or odd parts
// can reach the views.
Message WithParts(std::string content, std::vector<ContentPart> parts) {
  Message m = NewTextMessage(roles::kUser, content);
  m.Parts = std::move(parts);
  return m;
}

TEST(NewUserMessageTest, TrimsAndPutsTextFirstOnlyWhenPresent) {
  Message plain = NewUserMessage("  hi \n");
  EXPECT_EQ(plain.Role, "user");
  EXPECT_EQ(plain.Content, "hi");
  EXPECT_TRUE(plain.Parts.empty());

  auto img = ContentPart::MakeImage("data:image/png;base64,AA", "high");
  // Blank text yields no text part, so the image is the only one.
  Message only_image = NewUserMessage("   ", {img});
  EXPECT_EQ(only_image.Content, "");
  ASSERT_EQ(only_image.Parts.size(), 1u);
  EXPECT_EQ(only_image.Parts[0].Type, "image_url");

  Message both = NewUserMessage(" look ", {img});
  ASSERT_EQ(both.Parts.size(), 2u);
  EXPECT_EQ(both.Parts[0], ContentPart::MakeText("look"));
  EXPECT_EQ(both.Parts[1], img);
}

TEST(MessageViewsTest, DisplayTextAndSummaryText) {
  auto cat = ContentPart::MakeImage("", "", "/some/folder/cat.png");
  // With no source path there is no file name to show, so the display falls back to plain
  // "[image]".
  auto anon = ContentPart::MakeImage("https://x/y.png");
  struct Case {
    Message m;
    std::string display;
    std::string summary;
  } cases[] = {
      {WithParts("content wins ", {ContentPart::MakeText("a"), cat}), "content wins ", "a\n[image]"},
      {WithParts("  ", {ContentPart::MakeText(" a "), cat}), "a [image:cat.png]", "a\n[image]"},
      {WithParts("", {anon}), "[image]", "[image]"},
      {WithParts("ignored", {ContentPart::MakeText("  ")}), "ignored", ""},
      {NewTextMessage("assistant", "  plain  "), "  plain  ", "plain"},
  };
  // Display prefers Content, untrimmed, and joins the parts with blanks when Content is blank. The
  // summary prefers the parts, joined by line feeds, and uses Content, trimmed, when there are
  // none: " a " with cat.png gives "a [image:cat.png]" in one and "a\n[image]" in the other. A
  // message whose parts are all blank gives an empty summary even if Content is set.
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.DisplayText(), c.display);
    EXPECT_EQ(c.m.TextForSummary(), c.summary);
  }
}

TEST(MessageViewsTest, APIContentPartsDropsBlankPartsAndFallsBackToContent) {
  // The one part is blank and dropped, so the view falls back to a text part made from the trimmed
  // Content.
  Message blank_part = WithParts(" text ", {ContentPart::MakeText("  ")});
  ASSERT_EQ(blank_part.APIContentParts().size(), 1u);
  EXPECT_EQ(blank_part.APIContentParts()[0].Text, "text");

  EXPECT_TRUE(WithParts("", {}).APIContentParts().empty());

  // An image part by type but with no image record; readers of Parts must check for this before
  // using Image.
  ContentPart no_record;
  no_record.Type = "image_url";
  Message mixed = WithParts("x", {ContentPart::MakeText(" keep as is "), no_record,
                                  ContentPart::MakeImage(" ", "", " "), ContentPart::MakeImage("", "", "/a.png")});
  auto parts = mixed.APIContentParts();
  // Of four parts two survive: the text, and the image that has a path but no URL. The part
  // without a record and the image with blank URL and path are dropped.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Text, " keep as is ");  // kept parts are not trimmed
  EXPECT_EQ(parts[1].Image->SourcePath, "/a.png");
  EXPECT_TRUE(mixed.IsMultimodal());
  EXPECT_FALSE(WithParts("x", {no_record}).IsMultimodal());
}

TEST(MessageViewsTest, StorageFormBlanksSharedDataURLOnlyWhenFileIsKnown) {
  Message live = WithParts("", {ContentPart::MakeImage("data:image/png;base64,AAAA", "high", "/tmp/shot.png"),
                                ContentPart::MakeImage("data:image/png;base64,BBBB", "high", ""),
                                ContentPart::MakeImage("https://example.com/a.png", "", "/tmp/a.png")});
  // Copying a message copies its list of parts but not the image records behind them, so blanking
  // a URL through the copy also blanks it in the live message.
  Message copy = live;  // shares the image records
  Message stored = copy.StripInlineImagesForStorage();
  EXPECT_EQ(stored.Parts[0].Image->URL, "");
  EXPECT_EQ(live.Parts[0].Image->URL, "") << "the record is shared with the live message";
  // Without a source path the inline data is the sole copy of the picture, so it is kept; a plain
  // web address is kept as well.
  EXPECT_EQ(stored.Parts[1].Image->URL, "data:image/png;base64,BBBB");
  EXPECT_EQ(stored.Parts[2].Image->URL, "https://example.com/a.png");
}

TEST(ChatOptionsTest, OrTakesReceiverFieldsWhenSet) {
  ChatOptions req{0, 0.0, ""};
  ChatOptions def{512, 0.7, "high"};
  // Zero tokens and an empty effort count as unset and take the defaults 512 and "high".
  // Temperature is an optional, so 0.0 is a real choice and only nullopt takes 0.7.
  ChatOptions got = req.Or(def);
  EXPECT_EQ(got.MaxTokens, 512);
  ASSERT_TRUE(got.Temperature.has_value());
  EXPECT_EQ(*got.Temperature, 0.0) << "a present zero temperature wins";
  EXPECT_EQ(got.ReasoningEffort, "high");
  EXPECT_EQ((ChatOptions{100, std::nullopt, "low"}.Or(def)), (ChatOptions{100, 0.7, "low"}));
}

TEST(MessageJsonTest, WritesRecordOrderAndLeavesEmptyMembersOut) {
  Message m;
  m.Role = "assistant";
  m.Content = "ok";
  ToolCall c;
  c.ID = "call_1";
  c.Type = "function";
  c.Function = {"read_file", R"({"path":"a"})"};
  c.ExtraContent = base::Json::parse(R"({"google":{"thought_signature":"sig"}})");
  m.ToolCalls.push_back(c);
  m.Thinking.push_back(ThinkingBlock{"why", "s1", "", "", ""});
  // Set to show that the field is not written. The comparison of back with m below still holds
  // with 0 against 5, so equality leaves this field out.
  m.CachePrefixLen = 5;
  // The keys follow the order of the record, not the alphabet. Arguments stay a string of JSON
  // inside the JSON, and the empty members of the thinking block are left out.
  EXPECT_EQ(base::DumpJson(ToJson(m)),
            R"({"role":"assistant","content":"ok","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\"a\"}"},)"
            R"("extra_content":{"google":{"thought_signature":"sig"}}}],"thinking":[{"text":"why","signature":"s1"}]})");
  auto back = MessageFromJson(ToJson(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->CachePrefixLen, 0) << "never stored";
}

TEST(MessageJsonTest, ReadsLenientlyAndNamesTheBadMember) {
  // Keys match in any case, unknown ones are skipped and a null name is accepted. "Content" and
  // "content" are different keys to the parser, so both reach the reader and the later one
  // overwrites the first.
  auto m = MessageFromJson(base::Json::parse(
      R"({"ROLE":"user","Content":"first","content":"second","unknown":{"x":[1]},"name":null,
          "Parts":[{"TYPE":"image_url","Image_URL":{"URL":"u","Source_Path":"/p"}}]})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Role, "user");
  EXPECT_EQ(m->Content, "second") << "the later key wins";
  ASSERT_EQ(m->Parts.size(), 1u);
  EXPECT_EQ(m->Parts[0].Image->URL, "u");
  EXPECT_EQ(m->Parts[0].Image->SourcePath, "/p");

  // Lenience ends at the value's type: a number as id is an error, and the message gives the path
  // to it.
  auto bad = MessageFromJson(base::Json::parse(R"({"role":"user","tool_calls":[{"id":7}]})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("tool_calls[0]"));
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("id"));
}

TEST(NotesTest, ProducersAreFoundByTheirRecognisers) {
  std::string note = WrapNote("  keep going  ");
  std::string block = WrapBlock(" ctx ");
  std::string labelled = FormatLabelledNote("pdf", " how to read PDFs ");
  // Blanks before the opening mark do not hide an injected text.
  for (const auto& s : {note, block, labelled}) EXPECT_TRUE(IsInjectedUserText("\n " + s)) << s;
  EXPECT_FALSE(IsInjectedUserText("a normal prompt"));
  EXPECT_TRUE(IsMarkedNote(std::string(markers::kMarkedNote) + " something removed"));
  EXPECT_FALSE(IsMarkedNote(labelled));

  EXPECT_THAT(ExtractMarkedSpans(note + "\n" + WrapNote("second") + "\n"), ElementsAre("keep going", "second"));
  EXPECT_TRUE(ExtractMarkedSpans("prefix " + note).empty()) << "the text must begin with a note";
  // A note that is not closed runs to the end of the text, unlike a named block, which is skipped
  // if unclosed.
  EXPECT_THAT(ExtractMarkedSpans(std::string(markers::kNoteOpen) + " open ended"), ElementsAre("open ended"));

  // Three blocks open but the last one is never closed, so two are found. Text holds the block
  // with its marks, Name only the label.
  auto blocks = ScanNamedBlocks("intro " + labelled + " mid " + FormatLabelledNote("b", "x") + " " +
                                std::string(markers::kLabelledOpen) + "unterminated\">never closed");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Name, "pdf");
  EXPECT_EQ(blocks[0].Text, labelled);
  EXPECT_EQ(blocks[1].Name, "b");
}

TEST(NotesTest, CollectBlockNamesReadsUserAndToolContentOnly) {
  Message tool = NewTextMessage(roles::kTool, FormatLabelledNote("one", "a"));
  Message user = NewTextMessage(roles::kUser, FormatLabelledNote("two", "b"));
  Message assistant = NewTextMessage(roles::kAssistant, FormatLabelledNote("three", "c"));
  // The block here is in a part and Content is empty, so it is not collected.
  Message in_parts = WithParts("", {ContentPart::MakeText(FormatLabelledNote("four", "d"))});
  EXPECT_THAT(CollectBlockNames({tool, user, assistant, in_parts}), ElementsAre("one", "two"));
}

TEST(CollectStreamTest, FoldsStreamedEventsAndErrors) {
  testing::ScriptedClient client;
  Message done = NewTextMessage(roles::kAssistant, "hello");
  // Each CollectStream call takes the next queued stream. The callback sees the pieces as they
  // arrive, while the result's message and usage come from the Done event.
  client.Stream({StreamEvent::Delta("hel"), StreamEvent::Delta("lo"), StreamEvent::Done(done, "stop", Usage{3, 2, 5, 0, 0})});
  client.Stream({StreamEvent::Delta("x"), StreamEvent::Failure(base::Error("stream broke", "io"))});
  std::string seen;
  auto ok = CollectStream(client, base::Context(), ChatRequest{}, [&](const StreamEvent& e) {
    if (e.Kind == StreamEventKind::kDelta) seen += e.Text;
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(seen, "hello");
  EXPECT_EQ(ok->Message.Content, "hello");
  EXPECT_EQ(ok->Usage.TotalTokens, 5);

  // A failure partway turns the whole result into an error; the text already received is not
  // returned.
  auto broken = CollectStream(client, base::Context(), ChatRequest{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "stream broke");
  // Both queued streams are used up, so the client refuses, and that error comes back in the same
  // way as one from inside a stream.
  auto refused = CollectStream(client, base::Context(), ChatRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused before any answer");
}

TEST(ProviderUnavailableTest, RecognisedThroughWrapping) {
  // Wrapping adds context to the error but keeps what the check looks at, so callers can test it
  // at an outer layer.
  base::Error e = ErrProviderUnavailable().Wrap("chat").Wrap("turn");
  EXPECT_TRUE(IsProviderUnavailable(e));
  EXPECT_FALSE(IsProviderUnavailable(base::Error("other", "io")));
}

}  // namespace
}  // namespace pelkaris::conversation
