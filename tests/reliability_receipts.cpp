#include "reliability_receipts.h"

#include <algorithm>

namespace kestovar::reliability {

namespace {

// Article names: ASCII and Windows-1251 ("ХЛЕБ", "МОЛОКО").
const std::vector<std::string> kNames = {"BREAD",  "MILK",   "SUGAR 1KG", "TEA",        "COFFEE BEANS",
                                         "APPLES", "CHEESE", "WATER 0.5L", "\xD5\xCB\xC5\xC1",
                                         "\xCC\xCE\xCB\xCE\xCA\xCE"};
// Text line starts: every byte that makes a text line.
const std::vector<std::string> kTextStarts = {":", " ", "(", "\xA4", "\xB0", "\xB4"};
const std::vector<std::string> kWords = {"Shop 17", "Main Street 5", "Cashier 3", "Thank you",
                                         "Order 4411", "\xD1\xEF\xE0\xF1\xE8\xE1\xEE",  // "Спасибо"
                                         "Card ****1234", "VAT incl.", "Come again soon, friend"};
// Lines no rule of the mode acts on.
const std::vector<std::string> kIgnoredArticle = {"",     "hello", "\tTabbed", "123",   "#5", "#vd",
                                                  "#VD ", "#VD00", "#-150",    "#D25", "#PX100",
                                                  "1001SHORT       00000100",  "Total 12.50"};
const std::vector<std::string> kIgnoredSum = {"",      "hello",   "\tTabbed", "123",  "#5",
                                              "#VD",   "#VD0",    "#PY1500",  "#vd",  "#PX100",
                                              "#P",    "1001SHORT       00000100"};

std::string Digits(uint64_t v, size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string DeviceText(std::string s) {
  for (char& c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0xC0) c = static_cast<char>(b - 0x40);
  }
  return s;
}

// Round x / d to the nearest whole number, halves to the even neighbour.
uint64_t RoundHalfEven(uint64_t x, uint64_t d) {
  uint64_t q = x / d;
  const uint64_t twice_rem = CheckedMul<uint64_t>(x % d, 2);
  if (twice_rem > d || (twice_rem == d && q % 2 == 1)) q = CheckedAdd<uint64_t>(q, 1);
  return q;
}

uint32_t PickQuantity(SoakRandom& rnd) {
  static const std::vector<uint32_t> kQuantities = {250, 500, 1500, 2500, 333, 1234, 999, 10000, 12500, 25000, 2000};
  if (rnd.PerMille(450)) return 1000;
  if (rnd.PerMille(700)) return rnd.Pick(kQuantities);
  return static_cast<uint32_t>(rnd.Between(1, 40000));
}

// A price for the quantity that makes the line worth at least one hundredth.
uint32_t PickPrice(SoakRandom& rnd, uint32_t quantity) {
  uint32_t price = static_cast<uint32_t>(rnd.Between(1, 50000));
  if (uint64_t{price} * quantity < 500) price = 500 / quantity + 1;
  return price;
}

std::string TextLine(SoakRandom& rnd) {
  std::string line = rnd.Pick(kTextStarts) + rnd.Pick(kWords);
  if (rnd.PerMille(100)) line += " and a text that runs on past what the printer takes";
  return line;
}

// The lines of a file, its expectations, and the open receipt the lines build on the register.
struct Builder {
  std::vector<std::string> lines;
  std::vector<TapeEntry> entries;  // the open receipt, voided flags kept
  std::vector<std::string> texts;
  uint64_t sum = 0;

  void Text(const std::string& line) {
    lines.push_back(line);
    texts.push_back(PrintedText(line));
  }
  void Restart() {  // the register cancels everything open; the receipt begins again
    lines.push_back("#VD0");
    entries.clear();
    texts.clear();
    sum = 0;
  }
  bool HasVoidable() const {
    return std::any_of(entries.begin(), entries.end(), [](const TapeEntry& e) {
      return (e.kind == EntryKind::kSale || e.kind == EntryKind::kAmount) && !e.voided;
    });
  }
  // KEY_CLEAR: the last sale or amount not yet voided is voided; the sum never goes below 0.
  void Clear() {
    lines.push_back("#VD");
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if ((it->kind == EntryKind::kSale || it->kind == EntryKind::kAmount) && !it->voided) {
        it->voided = true;
        sum = it->value >= sum ? 0 : sum - it->value;
        return;
      }
    }
  }
  void ArticleSale(SoakRandom& rnd) {
    const uint32_t quantity = PickQuantity(rnd);
    const uint32_t price = PickPrice(rnd, quantity);
    std::string name = rnd.Pick(kNames);
    name.resize(12, ' ');
    std::string line = SaleLine(name, price, quantity);
    if (rnd.PerMille(100)) line += " trailing bytes past the codes";
    lines.push_back(line);
    TapeEntry e;
    e.kind = EntryKind::kSale;
    e.name = DeviceText(name);
    e.price = price;
    e.quantity = quantity;
    // Line value: (price x quantity + 500) div 1000.
    e.value = CheckedAdd<uint64_t>(CheckedMul<uint64_t>(price, quantity), 500) / 1000;
    sum = CheckedAdd(sum, e.value);
    entries.push_back(e);
  }
  // The register takes the percentage off its sum, halves up.
  void ArticlePercent(SoakRandom& rnd) {
    const uint32_t p = static_cast<uint32_t>(rnd.Between(1, 50));
    lines.push_back("#-%" + Digits(p, 2) + (rnd.PerMille(200) ? " discount" : ""));
    TapeEntry e;
    e.kind = EntryKind::kPercent;
    e.percent = p;
    e.value = CheckedAdd<uint64_t>(CheckedMul<uint64_t>(sum, p), 50) / 100;
    sum = CheckedSub(sum, e.value);
    entries.push_back(e);
  }
  // A payment line: brings the receipt up to what was paid, or keys a part payment.
  void Payment(SoakRandom& rnd) {
    uint64_t paid = sum;
    const uint64_t way = rnd.Below(3);
    if (way == 0 && sum >= 2) paid = rnd.Between(1, sum - 1);
    if (way == 1) paid = CheckedAdd(sum, rnd.Between(1, 5000));
    // Every digit after "#PY" counts, so "12.50" pays 1250.
    lines.push_back(rnd.PerMille(500) ? "#PY" + std::to_string(paid)
                                      : "#PY" + std::to_string(paid / 100) + "." + Digits(paid % 100, 2));
    TapeEntry e;
    if (paid > sum) {
      e.kind = EntryKind::kAmount;
      e.value = paid - sum;
      sum = paid;
      entries.push_back(e);
    } else if (paid < sum) {
      e.kind = EntryKind::kPayment;
      e.value = paid;
      sum -= paid;
      entries.push_back(e);
    }
  }
  std::vector<TapeEntry> Money() const {
    std::vector<TapeEntry> out;
    for (const TapeEntry& e : entries) {
      if (e.kind != EntryKind::kText && !e.voided) out.push_back(e);
    }
    return out;
  }
};

// Joins the lines with the file's own line ends, sometimes with an empty first line, a last line
// without its end, or a Ctrl-Z end mark followed by bytes that must never be read.
std::string Assemble(SoakRandom& rnd, const std::vector<std::string>& lines) {
  const std::string eol = rnd.PerMille(500) ? "\r\n" : "\n";
  std::string out;
  if (rnd.PerMille(100)) out += eol;
  for (size_t k = 0; k < lines.size(); ++k) {
    out += lines[k];
    if (k + 1 < lines.size() || !rnd.PerMille(150)) out += eol;
  }
  if (!out.empty() && out.back() == '\n' && rnd.PerMille(100)) {
    out += "\x1A" + SaleLine("NEVER READ  ", 99999, 1000) + eol;
  }
  return out;
}

std::string Tag(uint64_t seq) { return ":T" + Digits(seq, 7); }

}  // namespace

std::string PrintedText(const std::string& line) {
  std::string t = DeviceText(line.substr(0, 25));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

std::string SaleLine(const std::string& name12, uint32_t price, uint32_t quantity) {
  std::string name = name12;
  name.resize(12, ' ');
  return "1001" + name + Digits(price, 8) + Digits(quantity, 8) + "2" + "01" + "05" + "1";
}

SoakReceipt MakeArticleReceipt(SoakRandom& rnd, uint64_t seq) {
  Builder b;
  if (rnd.PerMille(120)) {  // a first try the file itself cancels with a restart line
    const uint64_t n = rnd.Between(1, 3);
    for (uint64_t k = 0; k < n; ++k) {
      if (rnd.PerMille(600)) {
        b.ArticleSale(rnd);
      } else if (rnd.PerMille(500) && b.HasVoidable()) {
        b.Clear();
      } else {
        b.Text(TextLine(rnd));
      }
    }
    b.Restart();
  }
  b.Text(Tag(seq));
  const uint64_t items = rnd.Between(1, 7);
  int percents = 0;
  for (uint64_t k = 0; k < items; ++k) {
    const uint64_t roll = rnd.Below(100);
    if (roll < 50) {
      b.ArticleSale(rnd);
    } else if (roll < 65) {
      if (rnd.PerMille(100)) {
        b.lines.push_back(":Hello\x1A this part is skipped");
        b.texts.push_back(PrintedText(":Hello"));
      } else {
        b.Text(TextLine(rnd));
      }
    } else if (roll < 75 && b.sum >= 2 && percents < 2) {
      b.ArticlePercent(rnd);
      ++percents;
    } else if (roll < 85 && b.HasVoidable()) {
      b.Clear();
    } else {
      b.lines.push_back(rnd.Pick(kIgnoredArticle));
    }
  }
  if (b.sum == 0) b.ArticleSale(rnd);
  if (rnd.PerMille(300)) b.Payment(rnd);
  if (rnd.PerMille(200)) b.Text(TextLine(rnd));

  SoakReceipt r;
  r.tag = Tag(seq);
  r.article = true;
  r.total = b.sum;
  r.money = b.Money();
  r.texts = b.texts;
  r.content = Assemble(rnd, b.lines);
  return r;
}

SoakReceipt MakeSumReceipt(SoakRandom& rnd, uint64_t seq) {
  Builder b;
  b.Text(Tag(seq));
  uint64_t total = 0;
  auto sale = [&] {
    const uint32_t quantity = PickQuantity(rnd);
    uint32_t price = PickPrice(rnd, quantity);
    // An exact tie on a quantity that thousandths cannot hold in binary would leave the
    // rounding to the last bit of the 64-bit significand: keep clear of those.
    if ((uint64_t{price} * quantity) % 1000 == 500 && quantity % 125 != 0) ++price;
    std::string name = rnd.Pick(kNames);
    b.lines.push_back(SaleLine(name, price, quantity));
    total = CheckedAdd(total, RoundHalfEven(CheckedMul<uint64_t>(price, quantity), 1000));
  };
  const uint64_t items = rnd.Between(1, 7);
  for (uint64_t k = 0; k < items; ++k) {
    const uint64_t roll = rnd.Below(100);
    if (roll < 50) {
      sale();
    } else if (roll < 65) {
      b.Text(TextLine(rnd));
    } else if (roll < 75 && total >= 1) {
      const uint64_t p = rnd.Between(0, 50);
      b.lines.push_back("#-%" + Digits(p, 2));
      total -= RoundHalfEven(CheckedMul<uint64_t>(total, p), 100);
    } else if (roll < 85 && total >= 2) {
      const uint64_t v = rnd.Between(1, std::max<uint64_t>(1, total / 3));
      b.lines.push_back("#-" + std::to_string(v) + (rnd.PerMille(300) ? ".75" : ""));
      total = v >= total ? 0 : total - v;
    } else {
      b.lines.push_back(rnd.Pick(kIgnoredSum));
    }
  }
  if (total == 0) sale();
  if (rnd.PerMille(200)) b.Text(TextLine(rnd));

  SoakReceipt r;
  r.tag = Tag(seq);
  r.article = false;
  r.total = total;
  TapeEntry amount;
  amount.kind = EntryKind::kAmount;
  amount.value = total;
  r.money = {amount};
  r.texts = b.texts;
  r.content = Assemble(rnd, b.lines);
  return r;
}

}  // namespace kestovar::reliability
