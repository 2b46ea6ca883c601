/*
 * Checks how multipart/form-data bodies are parsed into values and files. Part and
 * MultipartRequest build the body and the request around it, ParseMultipartForm or
 * ReadMultipartForm parses it, and ReadAll reads a parsed file back through its own Open. The
 * memory limit passed to the parser decides whether a file stays in memory or goes to a temporary
 * file, which lives only as long as the request. PiecesBody feeds the same parser in chosen read
 * sizes to show that read boundaries don't affect the result.
 */
#include "http/multipart.h"
#include "http/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace tarnwick::http {
namespace {

// Builds one part, opening delimiter included. The final CRLF belongs to the delimiter that must
// come next, not to the content, so a caller has to append another Part or the closing "--XyZ--".
std::string Part(std::string_view disposition, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

Request MultipartRequest(std::string body, std::string_view type = "multipart/form-data; boundary=XyZ") {
  Header h;
  h.Set("Content-Type", type);
  return Request::Make("POST", "/v1/file/", h, std::move(body));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one.
std::string ReadAll(const FileHeader& f) {
  auto src = f.Open();
  EXPECT_TRUE(src);
  Body body(std::move(*src));
  auto text = body.ReadAll();
  EXPECT_TRUE(text);
  return *text;
}

TEST(MultipartTest, ValuesAndFilesInMemory) {
  // Text before the first delimiter and after the closing one is ignored. "--XyZnot" starts like a
  // delimiter but goes on with other text, so it stays in the content. The last part gives its
  // name in the filename* form, whose %C3%A9 decodes to the two UTF-8 bytes expected below.
  std::string body = "preamble\r\n" + Part("name=\"note\"", "hello") +
                     Part("name=\"file\"; filename=\"a.txt\"", "first\r\n--XyZnot a boundary") +
                     Part("name=\"file\"; filename=\"../x.txt\"", "") +
                     Part("name=\"u\"; filename*=UTF-8''%C3%A9.txt", "e") + "--XyZ--\r\nepilogue";
  auto r = MultipartRequest(body);
  ASSERT_TRUE(r.ParseMultipartForm(1 << 20));
  auto* form = r.MultipartForm();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(r.FormValue("note"), "hello");
  ASSERT_EQ(form->File["file"].size(), 2u);
  const auto& a = form->File["file"][0];
  EXPECT_EQ(a.Filename, "a.txt");
  // 5 bytes of "first", 2 of CRLF and 19 of the line that looks like a delimiter.
  EXPECT_EQ(a.Size, 26);
  EXPECT_TRUE(a.TempPath().empty());
  EXPECT_EQ(ReadAll(a), "first\r\n--XyZnot a boundary");
  EXPECT_EQ(form->File["file"][1].Filename, "../x.txt");  // kept as sent, for the caller to refuse
  EXPECT_EQ(form->File["u"][0].Filename, "\xC3\xA9.txt");
}

TEST(MultipartTest, LargeFilesSpillToTemporaryFilesRemovedWithTheRequest) {
  std::string big(300000, 'b');
  std::string body = Part("name=\"small\"; filename=\"s\"", "tiny") +
                     Part("name=\"big\"; filename=\"b\"", big) + "--XyZ--\r\n";
  std::string temp;
  {
    auto r = MultipartRequest(body);
    // With a limit of 1000 bytes the 4-byte file stays in memory and the 300000-byte one spills to
    // disk.
    ASSERT_TRUE(r.ParseMultipartForm(1000));
    auto& f = r.MultipartForm()->File["big"][0];
    EXPECT_EQ(f.Size, 300000);
    // Copied out because the file header goes away with the request at the end of this block, and
    // the path is needed after that.
    temp = f.TempPath();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(ReadAll(f), big);
    EXPECT_TRUE(r.MultipartForm()->File["small"][0].TempPath().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// A body that arrives in pieces: cut at the given offsets, then in pieces of `step` bytes.
class PiecesBody : public BodySource {
 public:
  PiecesBody(std::string text, std::vector<std::size_t> cuts, std::size_t step)
      : text_(std::move(text)), cuts_(std::move(cuts)), step_(step) {}
  // Ends a read at the step or at the nearest cut ahead, whichever comes first: with step 10 and a
  // cut at 4, the first read gives 4 bytes and the next runs from 4 to 14. At the end of the text
  // it returns 0.
  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t end = std::min(text_.size(), pos_ + step_);
    // A cut equal to pos_ must not count, or the read would return 0 bytes and look like the end
    // of the body.
    for (std::size_t cut : cuts_)
      if (cut > pos_ && cut < end) end = cut;
    std::size_t n = std::min(size, end - pos_);
    std::memcpy(data, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::vector<std::size_t> cuts_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// However the body's reads fall (a byte at a time, across delimiters, right after the white space
// that may follow a delimiter, far larger than a part), the form is the same.
TEST(MultipartTest, TheFormDoesNotDependOnHowTheBodyArrives) {
  struct Case {
    std::size_t step;     // bytes per read
    std::size_t bigSize;  // of the large part: more than a buffer holds where reads are large
  } cases[] = {{1, 3000}, {7, 20000}, {4096, 400000}, {70000, 400000}, {1 << 20, 400000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::string big(c.bigSize, 'b');
    // Takes out 9 bytes and puts in 10, so the content is one byte longer than bigSize, 3001 in
    // the first case.
    big.replace(1000, 9, "\r\n--XyZnot");  // a near-delimiter inside the content
    // White space may follow a delimiter; a read that ends right after it leaves nothing else buffered.
    std::string body = "--XyZ \t \r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nvalue\r\n" +
                       Part("name=\"big\"; filename=\"b\"", big) + "--XyZ \t ";
    // The offset just after "--XyZ \t ", before the CRLF that completes the delimiter line. Given
    // as a cut, it makes a read end exactly there whatever the step.
    const std::size_t afterSpaces = body.size();
    body += "\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s\"\r\n\r\ntiny\r\n--XyZ--\r\n";
    Body source(std::make_unique<PiecesBody>(body, std::vector<std::size_t>{afterSpaces}, c.step));
    auto form = ReadMultipartForm(source, "XyZ", 1000);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ((*form)->Value["v"], std::vector<std::string>{"value"});
    ASSERT_EQ((*form)->File["big"].size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of up to 400001
    // bytes.
    EXPECT_TRUE(ReadAll((*form)->File["big"][0]) == big);
    ASSERT_EQ((*form)->File["small"].size(), 1u);
    EXPECT_EQ(ReadAll((*form)->File["small"][0]), "tiny");
  }
}

TEST(MultipartTest, BadInputIsAClearError) {
  // Each row pairs a Content-Type and a body with the exact error text. A part with no delimiter
  // after it counts as cut short even though its content ends in CRLF, and only white space may
  // follow a delimiter on its line.
  struct Case {
    std::string type;
    std::string body;
    std::string error;
  } cases[] = {
      {"text/plain", "x", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=XyZ", Part("name=\"a\"", "cut short"), "unexpected EOF"},
      {"multipart/form-data; boundary=XyZ", "no boundary at all", "unexpected EOF"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nno header end", "unexpected EOF"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nbad header\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed part header line"},
      {"multipart/form-data; boundary=XyZ", "--XyZ  junk\r\n", "multipart: malformed boundary line"},
  };
  for (const auto& c : cases) {
    auto r = MultipartRequest(c.body, c.type);
    auto s = r.ParseMultipartForm(1 << 20);
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error().Text(), c.error) << c.body;
    EXPECT_EQ(s.error().Kind(), ErrorKind::Protocol) << c.body;
  }
}

TEST(MultipartTest, ValueMemoryIsBounded) {
  // The value is 10485770 bytes, 10 more than 10 MiB. The limit given is 0, and the parse must
  // fail with ErrMessageTooLarge instead of holding the value.
  std::string body = Part("name=\"v\"", std::string((10 << 20) + 10, 'v')) + "--XyZ--\r\n";
  auto r = MultipartRequest(body);
  auto s = r.ParseMultipartForm(0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsEqual(s.error(), ErrMessageTooLarge));
}

TEST(MediaTypeTest, Parameters) {
  std::map<std::string, std::string> p;
  // The type and the parameter names come back in lower case. The quoted value keeps its case and
  // its space, and \" in it becomes a plain quote.
  auto t = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; x=1", p);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "multipart/form-data");
  EXPECT_EQ(p["boundary"], "a b\"c");
  EXPECT_FALSE(ParseMediaType("", p));
  // A repeated parameter is an error, not a case of the last one winning, and so is a parameter
  // without a name.
  EXPECT_FALSE(ParseMediaType("text/plain; a=1; a=2", p));
  EXPECT_FALSE(ParseMediaType("text/plain; =x", p));
}

}  // namespace
}  // namespace tarnwick::http
