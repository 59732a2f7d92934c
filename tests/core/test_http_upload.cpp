/*
 * Pins the upload helpers: safe_original_name cuts a client-supplied path down to its last
 * component, parse_multipart splits a multipart/form-data body into parts, and decode_form_text
 * turns a part's bytes into text under its charset. Each part carries a name, filename, charset,
 * content type and payload. The tests pass parse_multipart's output straight to the other two
 * helpers. So a part's fields must already be unfolded, unquoted and transfer-decoded when parsing
 * returns.
 */
#include "app/core/http_upload.h"

#include <gtest/gtest.h>

namespace velotrasan {
namespace {

// ---- file names and multipart bodies ----------------------------------------------

TEST(UploadNames, SafeOriginalName) {
  // Both slash kinds separate components and surrounding spaces are trimmed. An empty or
  // directory-only path falls back to upload.xlsx.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"C:\\Users\\x\\Talep.XLSX", "Talep.XLSX"},
      {"../../etc/passwd.xlsx", "passwd.xlsx"},
      {"klasör/alt/", "upload.xlsx"},
      {"  talep 2026.xlsx  ", "talep 2026.xlsx"},
      {"", "upload.xlsx"},
      {"a\\b/c\\Frekans.xlsx", "Frekans.xlsx"},
  };
  for (const auto& [raw, safe] : cases) EXPECT_EQ(safe_original_name(raw), safe) << raw;
}

TEST(Multipart, PartsHeadersAndEncodings) {
  // One body covers folded headers, quoted-printable soft line breaks and a filename* parameter
  // that wins over filename. It also covers base64 split across lines, bare-LF delimiters and
  // boundary text in mid-line that must stay payload. The preamble, the epilogue and a
  // space-padded closing delimiter must all be ignored.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data;\r\n name=\"year\"\r\n"
      "\r\n"
      " 2026 \r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "Content-Type: text/plain; charset=iso-8859-9\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "=DDstanbul=\r\n =FE\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"frequency_file\"; filename=\"a.xlsx\"; "
      "filename*=UTF-8''Talep%C5%9F.xlsx\r\n"
      "Content-Type: Application/Octet-Stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "AAEC\r\n/w==\r\n"
      "--XyZ\n"
      "Content-Disposition: form-data; name=\"quoted\"; filename=\"C:\\dir\\say \\\"hi\\\".xlsx\"\n"
      "\n"
      "line\r\nwith break--XyZ not a delimiter\n"
      "--XyZ--  \r\n"
      "epilogue";
  auto parts = parse_multipart("multipart/form-data; boundary=\"XyZ\"", body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 4u);
  const auto& year = (*parts)[0];
  EXPECT_EQ(year.name, "year");
  EXPECT_FALSE(year.has_filename);
  // Spaces around a plain field value are trimmed when it is decoded.
  EXPECT_EQ(decode_form_text(year), "2026");
  const auto& note = (*parts)[1];
  EXPECT_EQ(note.charset, "iso-8859-9");
  EXPECT_EQ(decode_form_text(note), "İstanbul ş");
  const auto& file = (*parts)[2];
  EXPECT_TRUE(file.has_filename);
  EXPECT_EQ(file.filename, "Talepş.xlsx");
  // The media type comes back lowercased.
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.payload, std::string("\x00\x01\x02\xff", 4));
  const auto& quoted = (*parts)[3];
  // Backslash escapes inside a quoted filename are undone, so the Windows separators stay until
  // safe_original_name strips them.
  EXPECT_EQ(quoted.filename, "C:\\dir\\say \"hi\".xlsx");
  EXPECT_EQ(safe_original_name(quoted.filename), "say \"hi\".xlsx");
  EXPECT_EQ(quoted.payload, "line\r\nwith break--XyZ not a delimiter");
}

TEST(Multipart, NotAMultipartMessage) {
  // A missing boundary parameter, a body with no delimiter line and a non-multipart media type
  // each give no result at all, not an empty list.
  EXPECT_FALSE(parse_multipart("multipart/form-data", "--a\r\n\r\nx\r\n--a--").has_value());
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=a", "no delimiter here").has_value());
  EXPECT_FALSE(parse_multipart("text/plain; boundary=a", "--a\r\n\r\nx\r\n--a--").has_value());
  // A last part without closing delimiter runs to the end.
  auto parts = parse_multipart("multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data; "
                                                                   "name=\"year\"\r\n\r\n2026");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at(0).payload, "2026");
}

TEST(Multipart, FieldTextDecoding) {
  MultipartPart part;
  part.payload = "\xff\xfe";
  // With no charset the payload must be valid UTF-8. An unknown charset name fails instead of
  // falling back.
  EXPECT_FALSE(decode_form_text(part).has_value());  // not UTF-8
  part.charset = "no-such-charset";
  part.payload = "2026";
  EXPECT_FALSE(decode_form_text(part).has_value());
  part.charset = "US-ASCII";
  EXPECT_EQ(decode_form_text(part), "2026");
}

}  // namespace
}  // namespace velotrasan
