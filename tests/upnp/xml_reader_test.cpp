/*
 * Exercises the XML reader from raw text to the finished tree: parsing, error codes, entity
 * decoding, lookups, reference counts and limits. Most tests go through Parse, which yields the
 * error code and the nameless top level, or through ParseXmlDocument, which yields just the root
 * element, or an empty node if there is none or the error is fatal. XmlNode handles share counted
 * records, so the tests on lifetime depend on exactly which handles are alive at each line.
 */
#include "upnp/xml_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "upnp/xml_entities.h"

namespace strova::upnp {
namespace {

// Options without a message stream, which keep the test output free of reports. The unknown entity
// test uses the default options instead, because it needs the reports on standard output.
XmlParseOptions Quiet() {
  XmlParseOptions options;
  options.messages = nullptr;
  return options;
}

// The text is often a temporary that is gone when Parse returns, so the tree must hold its own
// copies of names, values and texts.
XmlContent Parse(const std::string& text) { return ParseXmlContent(text.c_str(), Quiet()); }

// Turns a missing text into a visible marker, so that a failed comparison shows it and it cannot
// pass for an empty string.
std::string TextOf(const XmlNode& node, int index = 0) {
  const auto text = node.TextAt(index);
  return text ? std::string(*text) : std::string("<none>");
}

TEST(XmlReader, HttpHeaderThenDeclarationThenRootYieldsRoot) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: 99\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><URLBase>http://1.2.3.4:80</URLBase>"
      "</root>\r\n";
  // The HTTP header comes before any tag and so becomes a text of the top level, without its
  // trailing line breaks.
  const XmlContent content = Parse(answer);
  EXPECT_EQ(content.error, kXmlNoError);
  const XmlNode& top = content.topLevel;
  EXPECT_FALSE(top.HasName());
  ASSERT_EQ(top.TextCount(), 1);
  EXPECT_EQ(TextOf(top),
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: 99");
  ASSERT_EQ(top.ChildCount(), 1);
  const XmlNode declaration = top.ChildAt(0);
  EXPECT_TRUE(declaration.IsDeclaration());
  EXPECT_EQ(declaration.Name(), "xml");
  ASSERT_EQ(declaration.AttributeCount(), 2);
  EXPECT_EQ(declaration.AttributeValue("version"), "1.0");
  EXPECT_EQ(declaration.AttributeValue("encoding"), "utf-8");
  // What follows a declaration is stored as its child, not its sibling, so root sits one level
  // below the xml node.
  ASSERT_EQ(declaration.ChildCount(), 1);
  EXPECT_EQ(declaration.ChildAt(0).Name(), "root");

  // ParseXmlDocument looks through the declaration, so the caller gets root directly.
  const XmlNode root = ParseXmlDocument(answer.c_str(), Quiet());
  ASSERT_FALSE(root.IsEmpty());
  EXPECT_EQ(root.Name(), "root");
  EXPECT_EQ(TextOf(root.Child("URLBase")), "http://1.2.3.4:80");
}

// Without quotes or a space, the '?' of "?>" directly follows the last token: version=1.0?> must
// give "1.0", not "1.0?", and <?xml?> must give the name "xml".
TEST(XmlReader, DeclarationQuestionMarkClingingToLastValueOrNameIsDropped) {
  for (const char* text : {"<?xml version=1.0?><root/>", "<?xml version=\"1.0\" ?><root/>",
                           "<?xml standalone version=1.0 ?><root/>"}) {
    SCOPED_TRACE(text);
    const XmlContent content = Parse(text);
    EXPECT_EQ(content.error, kXmlNoError);
    const XmlNode declaration = content.topLevel.ChildAt(0);
    EXPECT_EQ(declaration.AttributeValue("version"), "1.0");
    for (int i = 0; i < declaration.AttributeCount(); ++i) {
      EXPECT_EQ(declaration.AttributeAt(i)->name.find('?'), std::string::npos);
    }
    EXPECT_EQ(declaration.ChildAt(0).Name(), "root");
  }
  const XmlContent bare = Parse("<?xml?><root/>");
  EXPECT_EQ(bare.topLevel.ChildAt(0).Name(), "xml");
  EXPECT_EQ(bare.topLevel.ChildAt(0).AttributeCount(), 0);
}

TEST(XmlReader, RootIsFoundInsideNestedDeclarationsAndInAnyCaseButNotDeeper) {
  // The search goes down through both declarations, since each one holds what follows it.
  EXPECT_EQ(ParseXmlDocument("<?a?><?b?><ROOT/>", Quiet()).Name(), "ROOT");
  // The first match in document order wins, whatever its case, so <Root> is taken before <root/>.
  EXPECT_EQ(ParseXmlDocument("<first/><Root>x</Root><root/>", Quiet()).Name(), "Root");
  // The search does not enter ordinary elements, so a root inside <outer> is not found.
  EXPECT_TRUE(ParseXmlDocument("<outer><root/></outer>", Quiet()).IsEmpty());
  EXPECT_TRUE(ParseXmlDocument("just text", Quiet()).IsEmpty());
  EXPECT_TRUE(ParseXmlDocument("", Quiet()).IsEmpty());
  EXPECT_TRUE(ParseXmlDocument(nullptr, Quiet()).IsEmpty());
}

// When </a> arrives, b is still open. The end tag closes b and then a, and the code reports this
// without stopping the parse.
TEST(XmlReader, EndTagOfOuterElementClosesInnerOnesAndIsTolerated) {
  const XmlContent content = Parse("<a><b>x</a><c/>");
  EXPECT_EQ(content.error, kXmlEndTagClosedSeveral);
  const XmlNode a = content.topLevel.ChildAt(0);
  EXPECT_EQ(a.Name(), "a");
  ASSERT_EQ(a.ChildCount(), 1);
  EXPECT_EQ(a.ChildAt(0).Name(), "b");
  EXPECT_EQ(TextOf(a.ChildAt(0)), "x");
  EXPECT_EQ(content.topLevel.ChildAt(1).Name(), "c");  // parsing went on after </a>
  // </ROOT> closes c, b and root at once and matches without regard to case. The tree is still
  // returned, because this error is not fatal.
  EXPECT_EQ(ParseXmlDocument("<root><b><c>x</ROOT>", Quiet()).Name(), "root");
}

struct ErrorCase {
  const char* text;
  int error;
};

TEST(XmlReader, ErrorCodes) {
  // An element still open at the end of the text is no error, but an unfinished comment or CDATA
  // section is kXmlUnmatched. A '>' in text is ordinary, while "/>" there is a token out of place.
  const ErrorCase cases[] = {
      {"<a>x</a>", kXmlNoError},
      {"<a><b>x</a>", kXmlEndTagClosedSeveral},
      {"<a>x</b>", kXmlUnmatched},
      {"</a>", kXmlUnmatched},
      {"<a><b></c></a>", kXmlUnmatched},
      {"<a><!-- open", kXmlUnmatched},
      {"<a><![CDATA[ open", kXmlUnmatched},
      {"<>", kXmlNoNameAfterOpen},
      {"<a><=b></a>", kXmlNoNameAfterOpen},
      {"<\"q\">", kXmlNoNameAfterOpen},
      {"<a></>", kXmlMalformedEndTag},
      {"<a></a", kXmlMalformedEndTag},
      {"<a></a b>", kXmlMalformedEndTag},
      {"<a></a/>", kXmlMalformedEndTag},
      {"<a>x/></a>", kXmlTokenOutOfPlace},
      {"<a =1>", kXmlTokenOutOfPlace},
      {"<a b=>", kXmlTokenOutOfPlace},
      {"<a b=/>", kXmlTokenOutOfPlace},
      {"<a <b>", kXmlTokenOutOfPlace},
      {"<a \"q\">", kXmlTokenOutOfPlace},
      {"<a <!-- c -->>", kXmlTokenOutOfPlace},
      {"<a>WAN > LAN</a>", kXmlNoError},
      {"<a>unclosed <b>", kXmlNoError},
      {"<a x", kXmlNoError},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text).error, c.error);
    // Just two codes leave a usable tree: no error, and an end tag that closed several elements.
    const bool fatal = c.error != kXmlNoError && c.error != kXmlEndTagClosedSeveral;
    EXPECT_EQ(IsFatalXmlError(c.error), fatal);
    if (fatal) {
      // The <root> prefix makes the check meaningful: a text such as "</a>" has no root anyway, so
      // an empty result would not show that the error discarded the tree.
      EXPECT_TRUE(ParseXmlDocument((std::string("<root>") + c.text).c_str(), Quiet()).IsEmpty());
    }
  }
}

// A document cut off in the middle is accepted with what was read, including "two", which is ended
// by the end of the input and not by a tag.
TEST(XmlReader, ElementLeftOpenStaysInTreeAsFarAsRead) {
  const XmlNode root = ParseXmlDocument("<root><a>one<b x=1>two", Quiet());
  ASSERT_FALSE(root.IsEmpty());
  EXPECT_EQ(TextOf(root.Child("a")), "one");
  EXPECT_EQ(root.Child("a").Child("b").AttributeValue("x"), "1");
  EXPECT_EQ(TextOf(root.Child("a").Child("b")), "two");
}

// The member written is the whole section as it stands in the input; the other three are the parts
// it must be split into, with case and spaces unchanged.
struct ClearCase {
  const char* written;
  const char* open;
  const char* content;
  const char* close;
};

TEST(XmlReader, ClearSectionsAreKeptAsWrittenAndDoNotDisturbTheTree) {
  const ClearCase cases[] = {
      {"<![CDATA[ <x> & ]]>", "<![CDATA[", " <x> & ", "]]>"},
      {"<pre>a<b></PRE>", "<pre>", "a<b>", "</PRE>"},
      {"<SCRIPT>if (a<b) x();</Script>", "<SCRIPT>", "if (a<b) x();", "</Script>"},
      {"<!-- <root/> -->", "<!--", " <root/> ", "-->"},
      {"<!doctype root>", "<!doctype", " root", ">"},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.written);
    // The neighbours a and b show that the tree goes on at the same level after the section, and
    // the texts show that the section divides a run in two. Markup inside it, such as <root/> in
    // the comment, must not become a child, hence the count of 2.
    const std::string text = std::string("<root><a/>before") + c.written + "after<b/></root>";
    const XmlContent content = Parse(text);
    EXPECT_EQ(content.error, kXmlNoError);
    const XmlNode root = content.topLevel.ChildAt(0);
    ASSERT_EQ(root.ClearCount(), 1);
    EXPECT_EQ(root.ClearAt(0)->openMarker, c.open);
    EXPECT_EQ(root.ClearAt(0)->content, c.content);
    EXPECT_EQ(root.ClearAt(0)->closeMarker, c.close);
    ASSERT_EQ(root.ChildCount(), 2);
    EXPECT_EQ(root.ChildAt(0).Name(), "a");
    EXPECT_EQ(root.ChildAt(1).Name(), "b");
    EXPECT_EQ(TextOf(root, 0), "before");
    EXPECT_EQ(TextOf(root, 1), "after");
  }
  // The close marker is searched exactly: a lower-case one does not close "<PRE>".
  EXPECT_EQ(Parse("<root><PRE>x</pre></root>").error, kXmlUnmatched);
}

// Each entry is an index times 4 plus the constant of the item's kind. The index counts within one
// kind, so "u", the fifth item but the second text, is 1 * 4 + kXmlTextItem.
TEST(XmlReader, OrderListsEveryItemByIndexAndKind) {
  const XmlContent content = Parse("<a x=\"1\">t<b/><!--c-->u<d/></a>");
  const XmlNode a = content.topLevel.ChildAt(0);
  EXPECT_EQ(a.Order(), (std::vector<int32_t>{0 * 4 + kXmlAttributeItem, 0 * 4 + kXmlTextItem,
                                             0 * 4 + kXmlChildItem, 0 * 4 + kXmlClearItem,
                                             1 * 4 + kXmlTextItem, 1 * 4 + kXmlChildItem}));
}

TEST(XmlReader, QuotedTextInContentKeepsItsQuotesAndAnUnmatchedQuoteIsOrdinaryText) {
  const XmlContent content =
      Parse("<r><a>\"two words\" = 'x'</a><b>'open</b><c>\"a<d/>b\"</c><e>don't</e></r>");
  const XmlNode r = content.topLevel.ChildAt(0);
  EXPECT_EQ(TextOf(r.Child("a")), "\"two words\" = 'x'");
  EXPECT_EQ(TextOf(r.Child("b")), "'open");
  // Quotes in content do not hide tags: <d/> becomes a child and splits the quoted words into two
  // texts, each keeping its own quote.
  EXPECT_EQ(TextOf(r.Child("c"), 0), "\"a");
  EXPECT_EQ(r.Child("c").Child("d").Name(), "d");
  EXPECT_EQ(TextOf(r.Child("c"), 1), "b\"");
  EXPECT_EQ(TextOf(r.Child("e")), "don't");
}

TEST(XmlReader, AttributesWithAndWithoutValues) {
  const XmlContent content = Parse("<a x=\"1 2\" y z=3 w='q&amp;r' v=\"&lt;'\" selected/>");
  EXPECT_EQ(content.error, kXmlNoError);
  const XmlNode a = content.topLevel.ChildAt(0);
  ASSERT_EQ(a.AttributeCount(), 6);
  EXPECT_EQ(a.AttributeAt(0)->name, "x");
  EXPECT_EQ(a.AttributeAt(0)->value, "1 2");
  EXPECT_EQ(a.AttributeAt(1)->name, "y");
  // An attribute without '=' has no value at all, so callers must test the optional before they
  // use it.
  EXPECT_FALSE(a.AttributeAt(1)->value.has_value());
  EXPECT_EQ(a.AttributeAt(2)->value, "3");
  EXPECT_EQ(a.AttributeAt(3)->value, "q&r");
  // A quote of the other kind inside a value does not end it, and entities in values are decoded.
  EXPECT_EQ(a.AttributeAt(4)->value, "<'");
  EXPECT_EQ(a.AttributeAt(5)->name, "selected");
  EXPECT_FALSE(a.AttributeAt(5)->value.has_value());
  EXPECT_EQ(a.ChildCount(), 0);
  EXPECT_EQ(a.TextCount(), 0);
}

// Entity names match in any case, so &AMP; and &Quot; decode like &amp; and &quot;. The six
// entities in v give six characters.
TEST(XmlReader, EntitiesAreDecodedInTextsThatEndAtAnEndTag) {
  const XmlNode root = ParseXmlDocument(
      "<root><t>AT&amp;T</t><u>AT&AMP;T</u><v>&lt;&gt;&amp;&apos;&quot;&Quot;</v>"
      "<w>a&amp;b<x/>c</w></root>",
      Quiet());
  EXPECT_EQ(TextOf(root.Child("t")), "AT&T");
  EXPECT_EQ(TextOf(root.Child("u")), "AT&T");
  EXPECT_EQ(TextOf(root.Child("v")), "<>&'\"\"");
  // A run that ends at a start tag is stored as written.
  EXPECT_EQ(TextOf(root.Child("w"), 0), "a&amp;b");
  EXPECT_EQ(TextOf(root.Child("w"), 1), "c");
}

TEST(XmlReader, UnknownEntityIsReportedOnStandardOutputEscapedAndKeptAsWritten) {
  ::testing::internal::CaptureStdout();
  // Passes no options, so that the defaults send the reports to the captured standard output.
  // Numeric references such as &#174; count as unknown and stay in the text.
  const XmlNode root = ParseXmlDocument("<root><t>a&#174;b</t><u>&bad\x01\x7fname\\;x</u></root>");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(TextOf(root.Child("t")), "a&#174;b");
  EXPECT_EQ(TextOf(root.Child("u")), "&bad\x01\x7fname\\;x");
  // Control bytes and the backslash are printed as \x and two hex digits, so a backslash in the
  // report always starts an escape. The limit of 10 counts characters before escaping: the second
  // name has exactly 10 and is shown whole, though it takes 19 on output.
  EXPECT_EQ(printed,
            "unknown escape character: '&#174'\n"
            "unknown escape character: '&bad\\x01\\x7fname\\x5c'\n");
  // The name shown is cut at 10 characters.
  ::testing::internal::CaptureStdout();
  DecodeXmlEntities("&abcdefghijklmnop;", stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unknown escape character: '&abcdefghij'\n");
}

TEST(XmlReader, TextAroundTokensIsTrimmedAndGreaterThanIsText) {
  const XmlNode root = ParseXmlDocument(
      "<root>\r\n  <serviceType>\r\n    urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
      "  </serviceType>\r\n  <m>WAN > LAN</m>\t</root>",
      Quiet());
  EXPECT_EQ(TextOf(root.Child("serviceType")), "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(TextOf(root.Child("m")), "WAN > LAN");
  // Line breaks and tabs between the child elements are trimmed to nothing, and an empty run is
  // not stored as a text.
  EXPECT_EQ(root.TextCount(), 0);
}

TEST(XmlReader, LookupsByLocalNameAndCountsByFullName) {
  const XmlNode root = ParseXmlDocument(
      "<root><s:Device>1</s:Device><device>2</device><DEVICE>3</DEVICE>"
      "<a:b:device>4</a:b:device><other/></root>",
      Quiet());
  // Child skips a prefix up to the first colon, ignores case and numbers the matches from 0 in
  // document order, so s:Device, device and DEVICE are 0, 1 and 2.
  EXPECT_EQ(TextOf(root.Child("device")), "1");
  EXPECT_EQ(TextOf(root.Child("DEVICE", 1)), "2");
  EXPECT_EQ(TextOf(root.Child("device", 2)), "3");
  EXPECT_TRUE(root.Child("device", 3).IsEmpty());  // local name of a:b:device is b:device
  // The name asked for is compared whole; only the element's own prefix is skipped.
  EXPECT_EQ(TextOf(root.Child("b:device")), "4");
  EXPECT_TRUE(root.Child("device", -1).IsEmpty());
  // CountChildren compares the full name, so s:Device is not counted here. The result 2 is
  // therefore no bound for a loop over Child("device", i), which finds three.
  EXPECT_EQ(root.CountChildren("device"), 2);
  EXPECT_EQ(root.CountChildren("s:device"), 1);
  EXPECT_EQ(root.CountChildren("Other"), 1);
  EXPECT_EQ(root.ChildAt(4).Name(), "other");
  EXPECT_TRUE(root.ChildAt(5).IsEmpty());
  EXPECT_TRUE(root.ChildAt(-1).IsEmpty());
  EXPECT_FALSE(root.Child("other").Text().has_value());
}

TEST(XmlReader, LocalNamesAreComparedOnTheirFirst1023Characters) {
  const std::string longName(1100, 'n');
  const std::string text = "<root><p:" + longName + "/></root>";
  const XmlNode root = ParseXmlDocument(text.c_str(), Quiet());
  // Only the element's local name is cut to the limit, not the name asked for. The first 1023
  // letters therefore match, while the full name of 1100 does not.
  EXPECT_FALSE(root.Child(longName.substr(0, kXmlLocalNameLimit)).IsEmpty());
  EXPECT_TRUE(root.Child(longName).IsEmpty());
}

// An empty node answers each of these calls without failing, so lookups can be chained, as in
// root.Child("a").Child("b"), and checked once at the end. ClearAt and AttributeAt return null
// pointers, though, which must be checked before use.
TEST(XmlReader, EmptyNodeGivesEmptyResults) {
  const XmlNode empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Name(), "");
  EXPECT_EQ(empty.ChildCount(), 0);
  EXPECT_EQ(empty.CountChildren("a"), 0);
  EXPECT_TRUE(empty.Child("a").IsEmpty());
  EXPECT_TRUE(empty.ChildAt(0).IsEmpty());
  EXPECT_FALSE(empty.Text().has_value());
  EXPECT_EQ(empty.ClearAt(0), nullptr);
  EXPECT_EQ(empty.AttributeAt(0), nullptr);
  EXPECT_TRUE(empty.Parent().IsEmpty());
  EXPECT_EQ(empty.ReferenceCount(), 0);
}

TEST(XmlReader, HandlesCountReferencesAndTheRootOutlivesItsDocument) {
  XmlNode root = ParseXmlDocument("<?xml?><root><a>x</a></root>", Quiet());
  // Our handle only: the declaration and the top level are gone, the parent forgotten.
  EXPECT_EQ(root.ReferenceCount(), 1);
  EXPECT_TRUE(root.Parent().IsEmpty());
  XmlNode a = root.Child("a");
  EXPECT_EQ(a.ReferenceCount(), 2);  // the parent's and ours
  // The link to the parent is not counted: root still has a count of 1 here although its child
  // refers to it.
  EXPECT_EQ(a.Parent().Name(), "root");
  {
    const XmlNode copy = root;
    EXPECT_EQ(root.ReferenceCount(), 2);
  }
  EXPECT_EQ(root.ReferenceCount(), 1);
  // This drops the last handle to root. Its record gives up its reference to a, whose count goes
  // from 2 to 1, and a's link to the parent is cleared so that it does not point to a released
  // record.
  root = XmlNode();  // the child survives its parent
  EXPECT_EQ(a.ReferenceCount(), 1);
  EXPECT_TRUE(a.Parent().IsEmpty());
  EXPECT_EQ(TextOf(a), "x");
  // A move hands the reference over, so the count stays at 1.
  XmlNode moved = std::move(a);
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(moved.ReferenceCount(), 1);
}

TEST(XmlReader, LastReleaseDetachesFromTheParentAndRenumbersTheOrder) {
  const XmlContent content = Parse("<r><a/>t<b/><c/></r>");
  const XmlNode r = content.topLevel.ChildAt(0);
  {
    // The count is 2 here, one for the parent and one for this handle. After the manual release
    // below it is 1, although r still lists b, so the end of this block releases the record and
    // must take b out of r.
    XmlNode b = r.Child("b");
    // Drop the parent's reference so that the handle's release is the last one.
    ReleaseXmlRecord(const_cast<XmlNodeRecord*>(b.Record()));
    EXPECT_EQ(b.ReferenceCount(), 1);
  }
  ASSERT_EQ(r.ChildCount(), 2);
  EXPECT_EQ(r.ChildAt(0).Name(), "a");
  EXPECT_EQ(r.ChildAt(1).Name(), "c");
  // Before the release c was child 2, with the entry 2 * 4 + kXmlChildItem. With b gone it is
  // child 1, and an entry left unchanged would point past the two remaining children.
  EXPECT_EQ(r.Order(), (std::vector<int32_t>{0 * 4 + kXmlChildItem, 0 * 4 + kXmlTextItem,
                                             1 * 4 + kXmlChildItem}));
}

// The elements are left open on purpose: that is no error in itself, so any error from such a text
// comes from its depth.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  return text;
}

TEST(XmlReader, NestingDepthIsLimited) {
  EXPECT_EQ(Parse(Nested(kXmlDefaultDepthLimit)).error, kXmlNoError);
  EXPECT_EQ(Parse(Nested(kXmlDefaultDepthLimit + 1)).error, kXmlTooDeep);
  // The extra <root> makes the nesting one level deeper than the limit, which is fatal, so no root
  // is returned.
  EXPECT_TRUE(
      ParseXmlDocument(("<root>" + Nested(kXmlDefaultDepthLimit)).c_str(), Quiet()).IsEmpty());
  // A LAN host can send 100 KB of "<a>"; declarations nest as well.
  EXPECT_EQ(Parse(Nested(25'000)).error, kXmlTooDeep);
  std::string declarations;
  // Each declaration becomes the child of the one before it, so 1000 in a row nest 1000 deep.
  for (int i = 0; i < 1000; ++i) declarations += "<?x?>";
  EXPECT_EQ(Parse(declarations + "<root/>").error, kXmlTooDeep);
  XmlParseOptions shallow = Quiet();
  // With a limit of 2, a and b fit and c at level 3 does not, even though it closes itself. The
  // nameless top level is not counted.
  shallow.depthLimit = 2;
  EXPECT_EQ(ParseXmlContent("<a><b/></a>", shallow).error, kXmlNoError);
  EXPECT_EQ(ParseXmlContent("<a><b><c/></b></a>", shallow).error, kXmlTooDeep);
}

TEST(XmlReader, ManyItemsGrowAndShrinkToSize) {
  std::string text = "<root>";
  for (int i = 0; i < 120; ++i) text += "<i n=" + std::to_string(i) + ">t</i>x";
  text += "</root>";
  const XmlNode root = ParseXmlDocument(text.c_str(), Quiet());
  ASSERT_EQ(root.ChildCount(), 120);
  EXPECT_EQ(root.TextCount(), 120);
  // Capacities equal to the counts mean that no spare room from growing is kept. The order list
  // has 240 entries, one for each of the 120 children and the 120 "x" texts; the "t" texts belong
  // to the children.
  EXPECT_EQ(root.Record()->children.capacity(), 120u);
  EXPECT_EQ(root.Record()->order.capacity(), 240u);
  EXPECT_EQ(root.Child("i", 119).AttributeValue("n"), "119");
}

}  // namespace
}  // namespace strova::upnp
