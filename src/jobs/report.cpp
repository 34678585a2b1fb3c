#include "jobs/report.h"

#include "journal/text.h"

namespace kestovar {

// A file name or a line's field may hold any byte; the operator's line must stay one line and
// must not carry terminal controls, so control bytes are shown as \xNN. In UTF-8 text the C1
// controls (U+0080..U+009F, bytes C2 80..C2 9F) are controls too.
std::string Printable(const std::string& text, LineText form) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto escape = [&](std::string& out, unsigned char b) {
    out.append("\\x").push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      escape(out, b);
    } else if (form == LineText::kUtf8 && b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      escape(out, b);
      escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string PrintableLines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return out + Printable(text.substr(at));
    out += Printable(text.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return out;
}

std::string PrintableText(const std::string& text, LineText form) {
  return form == LineText::kUtf8 ? Printable(TextOf(text), form) : Printable(text, form);
}

std::string FormatErrorLine(const ErrorPlace& place, const std::string& message, LineText text) {
  std::string out = "kestovar: ";
  if (place.register_index > 0) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string temporaries.
    out.append("KA").append(std::to_string(place.register_index));
    // A serial error names its port itself ("COM1 (/dev/ttyS0): cannot open: ..."): right
    // after the register, once is enough.
    const bool named = place.file.empty() &&
                       (message.compare(0, place.port.size() + 1, place.port + " ") == 0 ||
                        message.compare(0, place.port.size() + 1, place.port + ":") == 0);
    if (!place.port.empty() && !named) out.append(" (").append(place.port).append(")");
    out.append(": ");
  }
  if (!place.file.empty()) {
    out += place.file;
    if (place.line > 0) out.append(":").append(std::to_string(place.line));
    out.append(": ");
  }
  out += message;
  // The name as text for the reader, its bytes for whoever must find the file.
  if (text == LineText::kUtf8 && !IsUtf8(place.file)) {
    out.append(" (file name bytes ").append(HexOf(place.file)).append(")");
  }
  return PrintableText(out, text);
}

void ErrorReporter::Report(const ErrorPlace& place, const std::string& message, LineKind kind) {
  std::string line = FormatErrorLine(place, message, text_);
  MutexLock lock(mu_);
  last_[place.register_index] = line;
  sink_(line, kind);
}

void ErrorReporter::ReportOnce(const ErrorPlace& place, const std::string& message,
                               LineKind kind) {
  std::string line = FormatErrorLine(place, message, text_);
  MutexLock lock(mu_);
  auto it = last_.find(place.register_index);
  if (it != last_.end() && it->second == line) return;
  last_[place.register_index] = line;
  sink_(line, kind);
}

void ErrorReporter::Completed(int register_index) {
  MutexLock lock(mu_);
  last_.erase(register_index);
}

void ErrorReporter::Warn(const ErrorPlace& place, const std::string& message) {
  MutexLock lock(mu_);
  sink_(FormatErrorLine(place, "warning: " + message, text_), LineKind::kWarning);
}

void ErrorReporter::Notice(const ErrorPlace& place, const std::string& message) {
  MutexLock lock(mu_);
  sink_(FormatErrorLine(place, message, text_), LineKind::kNotice);
}

}  // namespace kestovar
