// winnow-report's CSV. The rows are built by hand, field by field: the CSV
// holds one per user, and a board may have a million.
#include "tools/report_csv.h"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>

#include "platform/code_page.h"

namespace winnow::report {
namespace {

// The text is handed on once this much is held.
constexpr size_t kFlushBytes = size_t{64} << 10;

}  // namespace

uint32_t cp437CodePoint(uint8_t byte) { return codePage437ToUnicode(byte); }

std::string cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Three bytes are enough because every code page 437 character lies below U+10000. Byte 0x82
    // (U+00E9) becomes the two bytes C3 A9, and 0xDB (U+2588) the three bytes E2 96 88.
    char utf8[3];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.append(utf8, codePage437ToUtf8(byte, utf8, sizeof utf8));
    }
  }
  return out;
}

std::string csvQuote(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Each quote gets a second one before it, so a"b comes out as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string csvDefused(std::string_view text) {
  // Only the first character decides: "-x" becomes "'-x", while "a=b" and empty text come back
  // unchanged.
  if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
    return std::string(text);
  }
  return "'" + std::string(text);
}

SheetRow sheetRow(const UserFate& f, const UserRecord& user, const CompactUserRecord& compact,
                  const Dates& dates, bool location) {
  return sheetRow(f, user, handleOf(compact), dates, location);
}

SheetRow sheetRow(const UserFate& f, const UserRecord& user, std::string_view keptHandle,
                  const Dates& dates, bool location) {
  SheetRow row;
  row.position = f.position;
  row.kept = isKept(f.fate);
  row.newPosition = row.kept ? f.newPosition : 0;
  row.reason = fateWord(f.fate);
  row.aliasReplaced = f.aliasReplaced;
  row.duplicateOf = f.duplicateOf;
  row.realName = cp437ToUtf8(realNameOf(user));
  // A dropped user has no packed record, so the alias comes from the record as read; a kept user
  // shows keptHandle, which may be the replacement.
  row.handle = cp437ToUtf8(row.kept ? keptHandle : handleOf(user));
  if (location) row.location = cp437ToUtf8(locationOf(user));
  row.securityLevel = securityLevelOf(user);
  row.dated = dates.converted;
  row.lastCall = dates.lastCall;
  row.inactiveDays = dates.days;
  row.inactiveMonths = dates.months;
  return row;
}

std::string csvRow(const SheetRow& r) {
  std::string row = std::to_string(r.position);
  row += ',';
  // Cells without a value stay empty but keep their commas, so every row has the header's twelve
  // columns.
  if (r.kept) row += std::to_string(r.newPosition);
  row += r.kept ? ",kept," : ",dropped,";
  row += r.reason;
  row += r.aliasReplaced ? ",1," : ",0,";
  if (r.duplicateOf != 0) row += std::to_string(r.duplicateOf);
  row += ',';
  // Defusing comes before quoting so that the apostrophe lands inside the quotes: =1,2 becomes
  // "'=1,2". The other way round, the cell would already begin with a quote and the formula test
  // would miss it.
  row += csvQuote(csvDefused(r.realName));
  row += ',';
  row += csvQuote(csvDefused(r.handle));
  row += ',';
  row += std::to_string(r.securityLevel);
  row += ',';
  if (r.dated) row += isoTime(r.lastCall);
  row += ',';
  if (r.dated) row += std::to_string(r.inactiveDays);
  row += ',';
  if (r.dated) row += std::to_string(r.inactiveMonths);
  row += "\r\n";
  return row;
}

namespace {

void appendNumber(std::string* out, uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  size_t n = 0;
  // Digits come out lowest first and are appended backwards: 305 is held as 5, 0, 3. Testing at
  // the end lets 0 yield one digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n != 0) out->push_back(digits[--n]);
}

void appendNumber(std::string* out, int32_t value) {
  if (value < 0) {
    out->push_back('-');
    // Widening before negating keeps the lowest value right: -2147483648 has no positive int32_t,
    // but here gives 2147483648.
    appendNumber(out, uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(value)));
  } else {
    appendNumber(out, static_cast<uint64_t>(value));
  }
}

// csvQuote(csvDefused(cp437ToUtf8(bytes))), appended.
void appendTextCell(std::string* out, std::string_view bytes) {
  // Sized for the worst case: three UTF-8 bytes for each input byte, plus the apostrophe. Longer
  // input goes to the heap buffer, sized by the same rule.
  char text[3 * field::kNameSize + 1];
  std::string longer;
  char* at = text;
  if (bytes.size() > field::kNameSize) {
    longer.resize(3 * bytes.size() + 1);
    at = longer.data();
  }
  size_t n = 0;
  // Testing the raw byte matches testing the decoded text, since all six characters are ASCII and
  // decode to themselves.
  if (!bytes.empty() &&
      std::string_view("=+-@\t\r").find(bytes.front()) != std::string_view::npos) {
    at[n++] = '\'';
  }
  bool quote = false;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      // Only ASCII bytes need this test, because the UTF-8 written for the others contains no byte
      // below 0x80.
      quote = quote || c == ',' || c == '"' || c == '\r' || c == '\n';
      at[n++] = c;
    } else {
      n += codePage437ToUtf8(byte, at + n, 3);
    }
  }
  if (!quote) {
    out->append(at, n);
    return;
  }
  out->push_back('"');
  for (size_t i = 0; i < n; ++i) {
    if (at[i] == '"') out->push_back('"');
    out->push_back(at[i]);
  }
  out->push_back('"');
}

}  // namespace

void appendCsvRow(std::string* out, const UserFate& f, const UserRecord& user,
                  std::string_view keptHandle, const Dates& dates) {
  const bool kept = isKept(f.fate);
  // The widening picks the unsigned overload; a plain uint32_t would be ambiguous between the two.
  appendNumber(out, uint64_t{f.position});
  out->push_back(',');
  if (kept) appendNumber(out, uint64_t{f.newPosition});
  out->append(kept ? ",kept," : ",dropped,");
  out->append(fateWord(f.fate));
  out->append(f.aliasReplaced ? ",1," : ",0,");
  if (f.duplicateOf != 0) appendNumber(out, uint64_t{f.duplicateOf});
  out->push_back(',');
  appendTextCell(out, realNameOf(user));
  out->push_back(',');
  appendTextCell(out, kept ? keptHandle : handleOf(user));
  out->push_back(',');
  appendNumber(out, uint64_t{securityLevelOf(user)});
  out->push_back(',');
  if (dates.converted) appendIsoTime(out, dates.lastCall);
  out->push_back(',');
  if (dates.converted) appendNumber(out, dates.days);
  out->push_back(',');
  if (dates.converted) appendNumber(out, dates.months);
  out->append("\r\n");
}

// The column order must match both csvRow and appendCsvRow, which write their cells by position.
const char kCsvHeader[] =
    "position,new_position,verdict,reason,alias_replaced,duplicate_of,real_name,handle,"
    "security_level,last_call,inactive_days,inactive_months\r\n";

void CsvSink::add(std::string_view row) {
  text_ += row;
  // A failed write is not reported here; error_ keeps it for the next flush. Rows below the
  // threshold stay in memory until the caller flushes, so a last flush is needed after the final
  // row.
  if (text_.size() >= kFlushBytes) flush();
}

int CsvSink::flush() {
  // After a failure, later rows are discarded, so the held text cannot pile up and each call
  // returns the first error again.
  if (text_.empty() || error_ != 0) {
    text_.clear();
    return error_;
  }
  if (file_ == kNoFile) {
    env()->writeConsole(text_.data(), text_.size());
  } else {
    size_t put = 0;
    error_ = env()->write(file_, text_.data(), text_.size(), &put);
    if (error_ == 0 && put < text_.size()) error_ = ENOSPC;
  }
  text_.clear();
  return error_;
}

}  // namespace winnow::report
