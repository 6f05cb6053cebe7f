// The compiler: a recursive-descent parser of the extended grammar that emits
// the flat operator program, plus error texts and freeing.
//
// Shapes emitted (L is the operand's length in operators):
//   x*        RX_OPT_START(L+3) RX_PLUS_START(L+1) x RX_PLUS_END(L+1) RX_OPT_END(L+3)
//   x+        RX_PLUS_START(L+1) x RX_PLUS_END(L+1)
//   x?        RX_ALT_START(L+2) x RX_ALT_BACK(L+1) RX_ALT_NEXT(1) RX_ALT_END(2)
//   a|b|c     RX_ALT_START a RX_ALT_BACK RX_ALT_NEXT b RX_ALT_BACK RX_ALT_NEXT c RX_ALT_END
//   x{m,n}    copies of x: x{m-1 times} then {1,k}: (x?){k-1 times} x, or x+ when
//             unbounded; {0,n} is (x{1,n})?
// Counted repetition multiplies: the size of an expansion is computed before
// anything is copied and refused beyond QVREG_MAX_STATES.
//
// A set's column lists weights up to the highest any set of the program keeps
// (columnLength); an inverted set keeps the weights it leaves out.
//
// Every member of a bracket expression enters its set by collation weight
// (ordinary characters, class members, collating symbols and equivalence
// classes alike), so that the matcher, which looks up a subject character's
// weight, honours each kind the same way.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "KSZone.h"
#include "QVCharacters.h"
#include "QVCollations.h"
#include "QVRegex.h"

namespace {

constexpr uint32_t kUnbounded = UINT32_MAX;
constexpr uint32_t kNone = UINT32_MAX;  // no character: the pattern's end
constexpr uint32_t kMaxCount = 255;
constexpr uint32_t kSetWords = QVREG_SET_SIZE / 64;

struct ErrorName {
  const char* name;
  const char* text;
};
// Indexed by code.
constexpr ErrorName kErrors[] = {
    {nullptr, nullptr},
    {"REG_NOMATCH", "regexec() failed to match"},
    {"REG_BADPAT", "invalid regular expression"},
    {"REG_ECOLLATE", "invalid collating element"},
    {"REG_ECTYPE", "invalid character class"},
    {"REG_EESCAPE", "trailing backslash (\\)"},
    {"REG_ESUBREG", "invalid backreference number"},
    {"REG_EBRACK", "brackets ([ ]) not balanced"},
    {"REG_EPAREN", "parentheses not balanced"},
    {"REG_EBRACE", "braces not balanced"},
    {"REG_BADBR", "invalid repetition count(s)"},
    {"REG_ERANGE", "invalid character range"},
    {"REG_ESPACE", "out of memory"},
    {"REG_BADRPT", "repetition-operator operand invalid"},
    {"REG_EMPTY", "empty (sub)expression"},
    {"REG_ASSERT", "\"can't happen\" -- you found a bug"},
    {"REG_INVARG", "invalid argument to regex routine"},
};
constexpr int32_t kErrorCount = int32_t(std::size(kErrors));

struct CharClass {
  std::string_view name;
  const char* members;  // besides the ranges below
  bool upper, lower, digits;
};
constexpr char kPunct[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr char kCntrl[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                          "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";
constexpr CharClass kClasses[] = {
    {"alnum", "", true, true, true},      {"alpha", "", true, true, false},
    {"blank", " \t", false, false, false}, {"cntrl", kCntrl, false, false, false},
    {"digit", "", false, false, true},     {"graph", kPunct, true, true, true},
    {"lower", "", false, true, false},     {"print", nullptr, true, true, true},
    {"punct", kPunct, false, false, false}, {"space", "\t\n\v\f\r ", false, false, false},
    {"upper", "", true, false, false},     {"xdigit", "ABCDEFabcdef", false, false, true},
};

struct CollatingName {
  std::string_view name;
  uint8_t code;
};
constexpr CollatingName kCollatingNames[] = {
    {"NUL", 0},          {"SOH", 1},         {"STX", 2},           {"ETX", 3},
    {"EOT", 4},          {"ENQ", 5},         {"ACK", 6},           {"BEL", 7},
    {"alert", 7},        {"BS", 8},          {"backspace", 8},     {"HT", 9},
    {"tab", 9},          {"LF", 10},         {"newline", 10},      {"VT", 11},
    {"vertical-tab", 11}, {"FF", 12},        {"form-feed", 12},    {"CR", 13},
    {"carriage-return", 13}, {"SO", 14},     {"SI", 15},           {"DLE", 16},
    {"DC1", 17},         {"DC2", 18},        {"DC3", 19},          {"DC4", 20},
    {"NAK", 21},         {"SYN", 22},        {"ETB", 23},          {"CAN", 24},
    {"EM", 25},          {"SUB", 26},        {"ESC", 27},          {"IS4", 28},
    {"FS", 28},          {"IS3", 29},        {"GS", 29},           {"IS2", 30},
    {"RS", 30},          {"IS1", 31},        {"US", 31},           {"space", ' '},
    {"exclamation-mark", '!'}, {"quotation-mark", '"'}, {"number-sign", '#'}, {"dollar-sign", '$'},
    {"percent-sign", '%'}, {"ampersand", '&'}, {"apostrophe", '\''}, {"left-parenthesis", '('},
    {"right-parenthesis", ')'}, {"asterisk", '*'}, {"plus-sign", '+'}, {"comma", ','},
    {"hyphen", '-'},     {"hyphen-minus", '-'}, {"period", '.'},    {"full-stop", '.'},
    {"slash", '/'},      {"solidus", '/'},   {"zero", '0'},        {"one", '1'},
    {"two", '2'},        {"three", '3'},     {"four", '4'},        {"five", '5'},
    {"six", '6'},        {"seven", '7'},     {"eight", '8'},       {"nine", '9'},
    {"colon", ':'},      {"semicolon", ';'}, {"less-than-sign", '<'}, {"equals-sign", '='},
    {"greater-than-sign", '>'}, {"question-mark", '?'}, {"commercial-at", '@'}, {"left-square-bracket", '['},
    {"backslash", '\\'}, {"reverse-solidus", '\\'}, {"right-square-bracket", ']'}, {"circumflex", '^'},
    {"circumflex-accent", '^'}, {"underscore", '_'}, {"low-line", '_'}, {"grave-accent", '`'},
    {"left-brace", '{'}, {"left-curly-bracket", '{'}, {"vertical-line", '|'}, {"right-brace", '}'},
    {"right-curly-bracket", '}'}, {"tilde", '~'}, {"DEL", 127},
};

bool isAsciiDigit(uint32_t c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  Parser(const char* pattern, const char* end, QVRegexProgram* g) : p_(pattern), end_(end), g_(g) {}

  int32_t error() const { return error_; }
  std::vector<QVRegexOp>& ops() { return ops_; }
  uint32_t groups() const { return groups_; }

  void emit(uint32_t opcode, uint32_t operand) {
    if (!room(1)) return;
    ops_.push_back({opcode, operand});
  }

  // The whole pattern as alternatives; stop is ')' inside a group, or 0 for
  // the top level, which ends only with the pattern (a literal U+E000 must
  // not end it).
  void alternation(uint32_t stop) {
    size_t start = ops_.size();
    size_t pendingForward = 0, lastBack = 0;
    bool alternatives = false;
    while (!error_) {
      const char* first = p_;
      while (!error_ && !atEnd() && peek() != '|' && !(stop && peek() == stop)) element();
      if (error_) return;
      if (p_ == first) return fail(REG_EMPTY);
      if (atEnd() || peek() != '|') break;
      take();
      if (!alternatives) {
        if (!room(1)) return;
        ops_.insert(ops_.begin() + ptrdiff_t(start), {RX_ALT_START, 0});
        pendingForward = lastBack = start;
        alternatives = true;
      }
      size_t here = ops_.size();
      emit(RX_ALT_BACK, uint32_t(here - lastBack));
      lastBack = here;
      if (error_) return;
      ops_[pendingForward].operand = uint32_t(ops_.size() - pendingForward);
      pendingForward = ops_.size();
      emit(RX_ALT_NEXT, 0);
    }
    if (alternatives && !error_) {
      ops_[pendingForward].operand = uint32_t(ops_.size() - pendingForward);
      emit(RX_ALT_END, uint32_t(ops_.size() - lastBack));
    }
  }

  void literal() {
    if (atEnd()) return fail(REG_EMPTY);
    while (!error_ && !atEnd()) emit(RX_CHAR, take());
  }

 private:
  bool atEnd() const { return p_ >= end_; }
  uint32_t take() { return qvtxtTakeChar(&p_, end_); }
  // The next character, or kNone at the end.
  uint32_t peek() const {
    const char* q = p_;
    return q < end_ ? qvtxtTakeChar(&q, end_) : kNone;
  }
  // The character after the next, or kNone.
  uint32_t peek2() const {
    const char* q = p_;
    if (q >= end_) return kNone;
    qvtxtTakeChar(&q, end_);
    return q < end_ ? qvtxtTakeChar(&q, end_) : kNone;
  }
  // The first error wins and ends parsing.
  void fail(int32_t code) {
    if (!error_) error_ = code;
    p_ = end_;
  }
  bool room(uint64_t extra) {
    // One operator stays free for the closing RX_END.
    if (error_) return false;
    if (ops_.size() + extra + 1 > QVREG_MAX_STATES) {
      fail(REG_ESPACE);
      return false;
    }
    return true;
  }
  bool repetitionNext() const {
    if (atEnd()) return false;
    uint32_t c = peek();
    return c == '*' || c == '+' || c == '?' || (c == '{' && isAsciiDigit(peek2()));
  }

  void element() {
    size_t start = ops_.size();
    uint32_t c = take();
    switch (c) {
      case '(': {
        if (atEnd()) return fail(REG_EPAREN);
        if (++nesting_ > QVREG_MAX_NESTING) return fail(REG_ESPACE);
        uint32_t n = ++groups_;
        emit(RX_GROUP_START, n);
        if (!atEnd() && peek() != ')') alternation(')');
        if (error_) return;
        emit(RX_GROUP_END, n);
        if (atEnd() || peek() != ')') return fail(REG_EPAREN);
        take();
        nesting_--;
        break;
      }
      case ')':
        return fail(REG_EPAREN);
      case '|':
        return fail(REG_EMPTY);
      case '*':
      case '+':
      case '?':
        return fail(REG_BADRPT);
      case '^':
        emit(RX_BOL, 0);
        g_->innerFlags |= QVREG_USES_BOL;
        g_->bolCount++;
        return;  // a repetition after it is an element with nothing before
      case '$':
        emit(RX_EOL, 0);
        g_->innerFlags |= QVREG_USES_EOL;
        g_->eolCount++;
        break;
      case '.':
        if (g_->flags & REG_NEWLINE) {
          clearSet();
          addMember('\n');
          finishSet(true);
        } else {
          emit(RX_ANY, 0);
        }
        break;
      case '[':
        bracket();
        break;
      case '\\':
        if (atEnd()) return fail(REG_EESCAPE);
        emit(RX_CHAR, take());
        break;
      case '{':
        if (!atEnd() && isAsciiDigit(peek())) return fail(REG_BADRPT);
        emit(RX_CHAR, c);
        break;
      default:
        emit(RX_CHAR, c);
        break;
    }
    if (error_ || !repetitionNext()) return;
    c = take();
    switch (c) {
      case '*':
        plus(start);
        wrap(start, RX_OPT_START, RX_OPT_END);
        break;
      case '+':
        plus(start);
        break;
      case '?':
        optional(start);
        break;
      default: {  // '{'
        uint32_t m = count(), n = m;
        if (!atEnd() && peek() == ',') {
          take();
          n = !atEnd() && isAsciiDigit(peek()) ? count() : kUnbounded;
        }
        if (error_) return;
        if (atEnd()) return fail(REG_EBRACE);
        if (peek() != '}') return fail(REG_BADBR);
        take();
        if (n < m) return fail(REG_BADBR);
        repeat(start, m, n);
        break;
      }
    }
    if (!error_ && repetitionNext()) fail(REG_BADRPT);
  }

  // A decimal count from 0 to 255.
  uint32_t count() {
    uint32_t value = 0;
    int digits = 0;
    while (!atEnd() && isAsciiDigit(peek())) {
      value = value * 10 + (take() - '0');
      digits++;
      if (value > kMaxCount) {
        fail(REG_BADBR);
        return 0;
      }
    }
    if (!digits) fail(REG_BADBR);
    return value;
  }

  void wrap(size_t start, uint32_t open, uint32_t close) {
    if (!room(2)) return;
    uint32_t distance = uint32_t(ops_.size() - start + 1);
    ops_.insert(ops_.begin() + ptrdiff_t(start), {open, distance});
    ops_.push_back({close, distance});
  }
  void plus(size_t start) { wrap(start, RX_PLUS_START, RX_PLUS_END); }
  // x as the first of two alternatives whose second is empty.
  void optional(size_t start) {
    if (!room(4)) return;
    uint32_t length = uint32_t(ops_.size() - start);
    ops_.insert(ops_.begin() + ptrdiff_t(start), {RX_ALT_START, length + 2});
    ops_.push_back({RX_ALT_BACK, length + 1});
    ops_.push_back({RX_ALT_NEXT, 1});
    ops_.push_back({RX_ALT_END, 2});
  }

  // Operators an expansion of an operand of length l takes.
  static uint64_t expandedSize(uint64_t l, uint32_t m, uint32_t n) {
    if (m == 0 && n == 0) return 0;
    if (m == 0) return expandedSize(l, 1, n) + 4;
    uint64_t size = (m - 1) * l;
    if (n == kUnbounded) return size + l + 2;
    return size + (n - m) * (l + 4) + l;
  }

  void repeat(size_t start, uint32_t m, uint32_t n) {
    std::vector<QVRegexOp> x(ops_.begin() + ptrdiff_t(start), ops_.end());
    uint64_t size = expandedSize(x.size(), m, n);
    if (start + size + 1 > QVREG_MAX_STATES) return fail(REG_ESPACE);
    ops_.resize(start);
    if (m == 0 && n == 0) return;
    size_t outer = ops_.size();
    uint32_t mandatory = m == 0 ? 1 : m;
    for (uint32_t i = 1; i < mandatory; i++) ops_.insert(ops_.end(), x.begin(), x.end());
    if (n == kUnbounded) {
      size_t here = ops_.size();
      ops_.insert(ops_.end(), x.begin(), x.end());
      plus(here);
    } else {
      for (uint32_t i = mandatory; i < n; i++) {
        size_t here = ops_.size();
        ops_.insert(ops_.end(), x.begin(), x.end());
        optional(here);
      }
      ops_.insert(ops_.end(), x.begin(), x.end());
    }
    if (m == 0) optional(outer);
  }

  // ---- Bracket expressions ----

  void bracket() {
    if (end_ - p_ >= 6 && (memcmp(p_, "[:<:]]", 6) == 0 || memcmp(p_, "[:>:]]", 6) == 0)) {
      emit(p_[2] == '<' ? RX_WORD_START : RX_WORD_END, 0);
      g_->usesWords = true;
      p_ += 6;
      return;
    }
    clearSet();
    bool invert = false;
    if (!atEnd() && peek() == '^') {
      take();
      invert = true;
    }
    if (!atEnd() && (peek() == ']' || peek() == '-')) addMember(take());
    while (!error_ && !atEnd() && peek() != ']' && !(peek() == '-' && peek2() == ']')) item();
    if (error_) return;
    if (!atEnd() && peek() == '-') addMember(take());
    if (atEnd() || peek() != ']') return fail(REG_EBRACK);
    take();
    finishSet(invert);
  }

  void item() {
    uint32_t c = peek();
    if (c == '-') return fail(REG_ERANGE);
    if (c == '[' && peek2() == ':') return charClass();
    if (c == '[' && peek2() == '=') {
      p_ += 2;
      if (atEnd() || peek() == '-' || peek() == ']') return fail(REG_ECOLLATE);
      uint32_t v = named('=');
      if (!error_) addMember(v);
      return;
    }
    uint32_t first = weight(bracketChar());
    uint32_t last = first;
    if (!error_ && !atEnd() && peek() == '-' && peek2() != ']') {
      take();
      if (!atEnd() && peek() == '-') {
        take();
        last = weight('-');
      } else if (atEnd()) {
        return fail(REG_EBRACK);
      } else {
        last = weight(bracketChar());
      }
    }
    if (error_) return;
    if (last < first) return fail(REG_ERANGE);
    if (last >= QVREG_SET_SIZE) return fail(REG_ECOLLATE);
    for (uint32_t w = first; w <= last; w++) addWeight(w);
  }

  // A start or end character of an item: a collating symbol or one character.
  uint32_t bracketChar() {
    if (peek() == '[' && peek2() == '.') {
      p_ += 2;
      return named('.');
    }
    return take();
  }

  // The element named up to delimiter and "]": a listed name or one character.
  uint32_t named(char delimiter) {
    const char* start = p_;
    while (!(end_ - p_ >= 2 && p_[0] == delimiter && p_[1] == ']')) {
      if (atEnd()) {
        fail(REG_EBRACK);
        return 0;
      }
      p_++;
    }
    std::string_view name(start, size_t(p_ - start));
    p_ += 2;
    for (const CollatingName& n : kCollatingNames)
      if (n.name == name) return n.code;
    const char* q = start;
    if (!name.empty()) {
      uint32_t c = qvtxtTakeChar(&q, start + name.size());
      if (q == start + name.size()) return c;
    }
    fail(REG_ECOLLATE);
    return 0;
  }

  void charClass() {
    p_ += 2;
    if (atEnd() || peek() == '-' || peek() == ']') return fail(REG_ECTYPE);
    const char* start = p_;
    while (!atEnd() && qvtxtIsAlpha(peek())) take();
    std::string_view name(start, size_t(p_ - start));
    if (atEnd()) return fail(REG_EBRACK);
    if (!(end_ - p_ >= 2 && p_[0] == ':' && p_[1] == ']')) return fail(REG_ECTYPE);
    p_ += 2;
    for (const CharClass& k : kClasses) {
      if (k.name != name) continue;
      if (k.upper)
        for (uint32_t c = 'A'; c <= 'Z'; c++) addMember(c);
      if (k.lower)
        for (uint32_t c = 'a'; c <= 'z'; c++) addMember(c);
      if (k.digits)
        for (uint32_t c = '0'; c <= '9'; c++) addMember(c);
      const char* members = k.members ? k.members : kPunct;
      for (const char* m = members; *m; m++) addMember(uint8_t(*m));
      if (!k.members) addMember(' ');  // print: graph and space
      return;
    }
    fail(REG_ECTYPE);
  }

  uint32_t weight(uint32_t c) const { return c > 0xFFFF ? c : qvcolmWeight(g_->collationId, c); }

  void clearSet() {
    if (set_.empty()) set_.resize(kSetWords);
    std::fill(set_.begin(), set_.begin() + high_, 0);
    high_ = 0;
  }
  void addMember(uint32_t c) {
    uint32_t w = weight(c);
    // A column lists 65,536 weights; a character beyond them cannot be a
    // member (a set holds them all only by inversion).
    if (w >= QVREG_SET_SIZE) return fail(REG_ECOLLATE);
    addWeight(w);
  }
  void addWeight(uint32_t w) {
    set_[w / 64] |= uint64_t(1) << (w % 64);
    if (w / 64 >= high_) high_ = w / 64 + 1;
  }

  // Emits the set built in set_: one member as RX_CHAR, otherwise RX_ANYOF
  // of an identical earlier set or of a new one. An inverted set keeps the
  // weights it leaves out, so that its column stays as short as its
  // complement's highest weight.
  void finishSet(bool invert) {
    if (error_) return;
    if (invert && (g_->flags & REG_NEWLINE)) addWeight(weight('\n'));
    uint32_t members = 0, only = 0;
    uint16_t hash = 0;
    for (uint32_t i = 0; i < high_; i++) {
      for (uint64_t word = set_[i]; word; word &= word - 1) {
        uint32_t w = i * 64 + uint32_t(__builtin_ctzll(word));
        hash = uint16_t(hash + w);
        only = w;
        members++;
      }
    }
    if (members == 1 && !invert) return emit(RX_CHAR, only);
    uint32_t length = only + 1;  // the highest weight kept, plus one
    for (uint32_t s = 0; s < g_->setCount; s++)
      if (g_->sets[s].hash == hash && g_->sets[s].inverted == invert && sameSet(g_->sets[s], length))
        return emit(RX_ANYOF, s);
    if (!room(1)) return;
    if (g_->setCount >= QVREG_MAX_SETS) return fail(REG_ESPACE);
    uint32_t index = g_->setCount;
    if (index % QVREG_SETS_PER_COLUMN == 0 || length > g_->columnLength) layout(index / QVREG_SETS_PER_COLUMN + 1, length);
    QVRegexSet& set = g_->sets[index];
    g_->setCount++;
    set.hash = hash;
    set.inverted = invert;
    for (uint32_t i = 0; i < high_; i++)
      for (uint64_t word = set_[i]; word; word &= word - 1) set.column[i * 64 + uint32_t(__builtin_ctzll(word))] |= set.mask;
    emit(RX_ANYOF, index);
  }

  bool sameSet(const QVRegexSet& s, uint32_t length) const {
    if (length > g_->columnLength) return false;
    for (uint32_t w = 0; w < g_->columnLength; w++)
      if (bool(s.column[w] & s.mask) != bool(set_[w / 64] >> (w % 64) & 1)) return false;
    return true;
  }

  // Columns for `columns` x 8 sets, each at least `length` bytes long (a
  // power of two from 128): the set array grows by 8 records at a time, the
  // columns keep what they held and the rest is cleared.
  void layout(uint32_t columns, uint32_t length) {
    uint32_t oldColumns = (g_->setCount + QVREG_SETS_PER_COLUMN - 1) / QVREG_SETS_PER_COLUMN;
    uint32_t oldLength = g_->columnLength;
    uint32_t newLength = oldLength ? oldLength : 128;
    while (newLength < length) newLength *= 2;
    auto* bits = static_cast<uint8_t*>(ksZoneCalloc(nullptr, columns, newLength));
    for (uint32_t c = 0; c < oldColumns; c++) memcpy(bits + size_t(c) * newLength, g_->setBits + size_t(c) * oldLength, oldLength);
    ksZoneFree(nullptr, g_->setBits);
    g_->setBits = bits;
    g_->columnLength = newLength;
    g_->sets = static_cast<QVRegexSet*>(ksZoneRealloc(nullptr, g_->sets, columns * QVREG_SETS_PER_COLUMN * sizeof(QVRegexSet)));
    for (uint32_t s = 0; s < columns * QVREG_SETS_PER_COLUMN; s++) {
      QVRegexSet& set = g_->sets[s];
      if (s >= g_->setCount) set = QVRegexSet{};
      set.column = bits + size_t(s / QVREG_SETS_PER_COLUMN) * newLength;
      set.mask = uint8_t(1u << (s % QVREG_SETS_PER_COLUMN));
    }
  }

  const char* p_;
  const char* end_;
  QVRegexProgram* g_;
  int32_t error_ = 0;
  uint32_t groups_ = 0;
  uint32_t nesting_ = 0;
  std::vector<QVRegexOp> ops_;
  std::vector<uint64_t> set_;  // the bracket expression being read, by weight
  uint32_t high_ = 0;          // words of set_ in use
};

// Past an RX_ALT_START or RX_OPT_START to its end marker; 0 when the program
// does not lead to one.
uint32_t skipToEnd(const QVRegexOp* ops, uint32_t count, uint32_t i) {
  uint32_t j = i + ops[i].operand;
  if (ops[i].opcode == RX_OPT_START) return j < count && ops[j].opcode == RX_OPT_END ? j : 0;
  while (j < count && ops[j].opcode == RX_ALT_NEXT && ops[j].operand) j += ops[j].operand;
  return j < count && ops[j].opcode == RX_ALT_END ? j : 0;
}

// The longest run of RX_CHAR that every match passes through in order.
void findRequired(QVRegexProgram* g) {
  const QVRegexOp* ops = g->ops;
  uint32_t bestLength = 0, runLength = 0;
  std::vector<uint32_t> run;
  std::vector<uint32_t> best;
  // The trailing RX_END ends the last run.
  for (uint32_t i = g->firstState + 1; i <= g->lastState; i++) {
    switch (ops[i].opcode) {
      case RX_CHAR:
        run.push_back(ops[i].operand);
        runLength++;
        continue;
      case RX_PLUS_START:
      case RX_GROUP_START:
      case RX_GROUP_END:
        continue;
      case RX_OPT_START:
      case RX_ALT_START: {
        uint32_t end = skipToEnd(ops, g->stateCount, i);
        if (!end) {
          g->innerFlags |= QVREG_INCONSISTENT;
          return;
        }
        i = end;
        break;
      }
      default:
        break;
    }
    if (runLength > bestLength) {
      bestLength = runLength;
      best = run;
    }
    run.clear();
    runLength = 0;
  }
  if (!bestLength) return;
  g->required = static_cast<uint32_t*>(ksZoneMalloc(nullptr, bestLength * sizeof(uint32_t)));
  memcpy(g->required, best.data(), bestLength * sizeof(uint32_t));
  g->requiredLength = bestLength;
}

void findPlusNesting(QVRegexProgram* g) {
  int64_t depth = 0, deepest = 0;
  for (uint32_t i = 0; i < g->stateCount; i++) {
    if (g->ops[i].opcode == RX_PLUS_START) {
      depth++;
    } else if (g->ops[i].opcode == RX_PLUS_END) {
      if (depth > deepest) deepest = depth;
      depth--;
    }
  }
  if (depth) g->innerFlags |= QVREG_INCONSISTENT;
  g->plusNesting = uint32_t(deepest);
}

void freeProgram(QVRegexProgram* g) {
  ksZoneFree(nullptr, g->ops);
  ksZoneFree(nullptr, g->sets);
  ksZoneFree(nullptr, g->setBits);
  ksZoneFree(nullptr, g->required);
  ksZoneFree(nullptr, g);
}

size_t copyText(const char* text, char* buffer, size_t size) {
  size_t length = strlen(text);
  if (size) {
    size_t n = length < size - 1 ? length : size - 1;
    memcpy(buffer, text, n);
    buffer[n] = 0;
  }
  return length + 1;
}

}  // namespace

int32_t qvregcomp(qvregex_t* regex, const char* pattern, int32_t collationId, int32_t flags) {
  if (!regex) return REG_INVARG;
  const char* endp = regex->re_endp;
  regex->re_magic = 0;
  regex->re_nsub = 0;
  regex->re_g = nullptr;
  if (!pattern) return REG_INVARG;
  flags &= ~QVREG_IGNORED_FLAG;
  bool extended = flags & REG_EXTENDED, literal = flags & REG_LITERAL;
  // Basic syntax and case-insensitive matching are not built; a flag is
  // outside input, so asking for them is an error, not a stop.
  if (extended == literal || (flags & REG_ICASE)) return REG_INVARG;
  const char* end;
  if (flags & REG_PATTERN_END) {
    if (!endp || endp < pattern) return REG_INVARG;
    end = endp;
  } else {
    end = pattern + strlen(pattern);
  }

  auto* g = static_cast<QVRegexProgram*>(ksZoneCalloc(nullptr, 1, sizeof(QVRegexProgram)));
  g->magic = QVREG_PROGRAM_MAGIC;
  g->setSize = QVREG_SET_SIZE;
  g->flags = uint32_t(flags);
  g->collationId = collationId;

  Parser parser(pattern, end, g);
  parser.emit(RX_END, 0);
  g->firstState = 0;
  if (extended)
    parser.alternation(0);
  else
    parser.literal();
  int32_t error = parser.error();
  if (!error) {
    std::vector<QVRegexOp>& ops = parser.ops();
    g->lastState = uint32_t(ops.size());
    ops.push_back({RX_END, 0});  // room() kept a place for it
    g->stateCount = uint32_t(ops.size());
    g->ops = static_cast<QVRegexOp*>(ksZoneMalloc(nullptr, ops.size() * sizeof(QVRegexOp)));
    memcpy(g->ops, ops.data(), ops.size() * sizeof(QVRegexOp));
    g->subexpressionCount = parser.groups();
    g->anchored = g->ops[g->firstState + 1].opcode == RX_BOL && !(g->flags & REG_NEWLINE);
    findRequired(g);
    findPlusNesting(g);
    if (!(g->innerFlags & QVREG_INCONSISTENT)) qvregPrepareProgram(g);
    if (g->innerFlags & QVREG_INCONSISTENT) error = REG_ASSERT;
  }
  if (error) {
    freeProgram(g);
    return error;
  }
  regex->re_magic = QVREG_MAGIC;
  regex->re_nsub = g->subexpressionCount;
  regex->re_g = g;
  return 0;
}

size_t qvregerror(int32_t code, const qvregex_t* regex, char* buffer, size_t size) {
  char text[64];
  if (code == REG_ATOI) {
    int32_t found = 0;
    if (regex && regex->re_endp)
      for (int32_t i = 1; i < kErrorCount; i++)
        if (strcmp(kErrors[i].name, regex->re_endp) == 0) found = i;
    snprintf(text, sizeof text, "%" PRId32, found);
    return copyText(text, buffer, size);
  }
  if (code > 0 && (code & REG_ITOA)) {
    int32_t plain = code & ~REG_ITOA;
    if (plain > 0 && plain < kErrorCount) return copyText(kErrors[plain].name, buffer, size);
    snprintf(text, sizeof text, "REG_0x%" PRIx32, uint32_t(plain));
    return copyText(text, buffer, size);
  }
  if (code > 0 && code < kErrorCount) return copyText(kErrors[code].text, buffer, size);
  return copyText("*** unknown regexp error code ***", buffer, size);
}

void qvregfree(qvregex_t* regex) {
  if (!regex || regex->re_magic != QVREG_MAGIC || !regex->re_g || regex->re_g->magic != QVREG_PROGRAM_MAGIC) return;
  QVRegexProgram* g = regex->re_g;
  regex->re_magic = 0;
  g->magic = 0;
  regex->re_g = nullptr;
  freeProgram(g);
}
