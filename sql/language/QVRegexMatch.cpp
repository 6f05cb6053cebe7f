// The matcher: simulates the compiled program with sets of active states, one
// state per operator, over the subject's characters (no backtracking).
//
// A step takes the set of states before a character to the set after it in
// one scan of the operators in order: a state whose operator takes the
// character enables the next state, and empty moves (loops, options,
// alternatives, groups) propagate forward within the scan; the end of a loop
// that enables its start again rescans from there. Line and word boundaries
// are fed as pseudo-characters between two subject characters.
//
//   1. The first pass runs the whole program from every position at once and
//      stops at the first position where a match ends; it remembers the last
//      position where no match was in progress, before which no match starts.
//      Without positions asked for, this pass decides.
//   2. From that position on, the longest match starting at each position in
//      turn; the first found is the leftmost-longest.
//   3. With groups asked for, each element of the program is given the
//      longest span it can take while the rest still matches, and groups
//      inside are split the same way.
//
// Shortcuts that give the same states: a program of up to 64 operators
// steps from closures made at compile time (what each operator that takes a
// character enables, with all it reaches by empty moves), visiting only the
// operators in the set that take a character; under ordinal order a program
// without boundaries passes over ASCII characters that no start state takes
// while no match is under way; a program opening with "^" stops once the
// states started at the range start are gone.
//
// Bounds, for a subject of n characters and a program of m operators (at
// most QVREG_MAX_STATES) with p loop ends: a step costs O(m + p * m) at worst
// (each loop end rescans at most once per step), so the first pass is
// O(n * m * p) and typically O(n * m). Step 2 adds O(n^2 * m * p) at worst,
// step 3 O(n^3 * m^2 * p); both run only when positions are asked for.
//
// Memory: a state set is one 32-bit word when the program has at most 32
// operators, so such a match allocates nothing unless groups are asked for;
// a larger program keeps one bit per state in 64-bit words (scanned a word
// at a time) and needs four sets of them, on the stack up to 512 operators,
// else one block of the default zone.
#include <cstring>

#include "KSZone.h"
#include "QVCharacters.h"
#include "QVCollations.h"
#include "QVRegex.h"

namespace {

// Pseudo-characters lie outside every value a subject character can take (at
// most 0xFFFF, or a two-unit form with its top bit set), so that a literal or
// a non-character in the subject is never taken for a boundary.
constexpr uint32_t kPseudo = 0x10000;
constexpr uint32_t pseudo(uint32_t c) { return kPseudo | c; }
constexpr uint32_t kOut = pseudo(RX_OUT);
constexpr uint32_t kNothing = pseudo(RX_NOTHING);
constexpr uint32_t kAtBol = pseudo(RX_AT_BOL);
constexpr uint32_t kAtEol = pseudo(RX_AT_EOL);
constexpr uint32_t kAtBolEol = pseudo(RX_AT_BOLEOL);
constexpr uint32_t kAtBow = pseudo(RX_AT_BOW);
constexpr uint32_t kAtEow = pseudo(RX_AT_EOW);
constexpr uint32_t kStackWords = 8;  // sets of up to 512 states live on the stack

bool isPseudo(uint32_t c) { return c >> 16 == 1; }
// A character "." and sets may take.
bool isCharacter(uint32_t c) { return !isPseudo(c) && !qvregIsNonCharacter(c); }
bool isWordChar(uint32_t c) { return !isPseudo(c) && (c == '_' || qvtxtIsAlpha(c) || qvtxtIsDigit(c)); }

// Operators that take a character (or a boundary) rather than move on
// empty.
bool isTaker(uint32_t opcode) {
  switch (opcode) {
    case RX_CHAR:
    case RX_ANY:
    case RX_ANYOF:
    case RX_BOL:
    case RX_EOL:
    case RX_WORD_START:
    case RX_WORD_END:
      return true;
    default:
      return false;
  }
}

// What one call knows of the program, the subject and the collation.
struct Context {
  const QVRegexProgram* g;
  const QVRegexOp* ops;
  int32_t eflags;
  const char* subject;
  const char* start;  // the searched range
  const char* end;
  QVCollationCharOrder order;
  bool ordinal;         // equal only when identical
  bool identityWeight;  // a character's weight is itself

  // A subject character against an RX_CHAR operand. Characters above U+FFFF
  // have no weight of their own and compare by value.
  bool charEqual(uint32_t c, uint32_t operand) const {
    if (c == operand) return true;
    if (ordinal || c > 0xFFFF || operand > 0xFFFF) return false;
    return qvcolmCompareCharIn(order, operand, c) == 0;
  }
  bool inSet(uint32_t set, uint32_t c) const {
    const QVRegexSet& s = g->sets[set];
    if (c > 0xFFFF) return s.inverted;
    uint32_t w = identityWeight ? c : qvcolmWeight(g->collationId, c);
    if (w >= g->columnLength) return s.inverted;
    return bool(s.column[w] & s.mask) != s.inverted;
  }
  // The character at *p (below end), advancing *p.
  uint32_t take(const char** p) const { return qvtxtTakeChar(p, end); }
  // The character at p, or kOut at the range end.
  uint32_t at(const char* p) const { return p < end ? qvtxtTakeChar(&p, end) : kOut; }
  // The character before p, or kOut at the range start.
  uint32_t before(const char* p) const {
    if (p <= start) return kOut;
    const char* q = qvtxtUtf8Start(p - 1, start);
    return qvtxtUtf8Decode(&q, p);
  }
  const char* next(const char* p) const {
    if (p < end) qvtxtTakeChar(&p, end);
    return p;
  }
  const char* previous(const char* p) const { return p <= start ? start : qvtxtUtf8Start(p - 1, start); }
};

// The four state sets of a call: current, fresh, scratch and empty.
enum Reg { Cur, Fresh, Tmp, Empty };

// States as bits of one word.
struct SmallSets {
  uint32_t r[4] = {};
  explicit SmallSets(uint32_t) {}
  bool has(Reg s, uint32_t i) const { return r[s] >> i & 1; }
  void add(Reg s, uint32_t i) { r[s] |= uint32_t(1) << i; }
  void copy(Reg to, Reg from) { r[to] = r[from]; }
  void clear(Reg s) { r[s] = 0; }
  bool equal(Reg a, Reg b) const { return r[a] == r[b]; }
  bool empty(Reg s) const { return !r[s]; }
  uint64_t word0(Reg s) const { return r[s]; }
  void setWord0(Reg s, uint64_t v) { r[s] = uint32_t(v); }
  // The first state at or after i, below to, that either set holds; to when
  // none.
  uint32_t nextLive(Reg a, Reg b, uint32_t i, uint32_t to) const {
    if (i >= to) return to;
    uint32_t live = (r[a] | r[b]) >> i;
    if (!live) return to;
    uint32_t j = i + uint32_t(__builtin_ctz(live));
    return j < to ? j : to;
  }
};

// States as bits of 64-bit words, as many words as the program needs.
struct LargeSets {
  uint64_t* r[4];
  uint32_t words;
  uint64_t* block;  // from the zone, or NULL when the sets are on the stack
  uint64_t stack[4 * kStackWords];
  explicit LargeSets(uint32_t states) : words((states + 63) / 64) {
    block = words > kStackWords ? static_cast<uint64_t*>(ksZoneMalloc(nullptr, 4 * sizeof(uint64_t) * words)) : nullptr;
    uint64_t* base = block ? block : stack;
    for (int i = 0; i < 4; i++) r[i] = base + size_t(i) * words;
    memset(base, 0, 4 * sizeof(uint64_t) * words);
  }
  ~LargeSets() { ksZoneFree(nullptr, block); }
  LargeSets(const LargeSets&) = delete;
  LargeSets& operator=(const LargeSets&) = delete;
  bool has(Reg s, uint32_t i) const { return r[s][i / 64] >> (i % 64) & 1; }
  void add(Reg s, uint32_t i) { r[s][i / 64] |= uint64_t(1) << (i % 64); }
  // Programs of up to 64 operators, the common large ones, in one word.
  void copy(Reg to, Reg from) {
    if (words == 1)
      r[to][0] = r[from][0];
    else
      memcpy(r[to], r[from], sizeof(uint64_t) * words);
  }
  void clear(Reg s) {
    if (words == 1)
      r[s][0] = 0;
    else
      memset(r[s], 0, sizeof(uint64_t) * words);
  }
  bool equal(Reg a, Reg b) const {
    return words == 1 ? r[a][0] == r[b][0] : memcmp(r[a], r[b], sizeof(uint64_t) * words) == 0;
  }
  bool empty(Reg s) const {
    for (uint32_t w = 0; w < words; w++)
      if (r[s][w]) return false;
    return true;
  }
  uint64_t word0(Reg s) const { return r[s][0]; }
  void setWord0(Reg s, uint64_t v) { r[s][0] = v; }
  uint32_t nextLive(Reg a, Reg b, uint32_t i, uint32_t to) const {
    while (i < to) {
      uint32_t w = i / 64;
      uint64_t live = (r[a][w] | r[b][w]) >> (i % 64);
      if (live) {
        uint32_t j = i + uint32_t(__builtin_ctzll(live));
        return j < to ? j : to;
      }
      i = (w + 1) * 64;
    }
    return to;
  }
};

template <class Sets>
class Matcher {
 public:
  Matcher(const Context& x, Sets& s) : x_(x), ops_(x.ops), s_(s) {}

  // Operators from to to - 1 take the states of set `before` over character
  // c into set `after`, which keeps what it held. A boundary is stepped in
  // place (before and after the same set): only zero-width operators take
  // it, and in place a run of them ("^^", "($){2}") passes in one scan.
  void step(uint32_t from, uint32_t to, Reg before, uint32_t c, Reg after) {
    if (wholeProgram(from, to)) return stepByClosures(before, c, after);
    for (uint32_t i = s_.nextLive(before, after, from, to); i < to; i = s_.nextLive(before, after, i + 1, to)) {
      const QVRegexOp op = ops_[i];
      if (isTaker(op.opcode)) {
        if (s_.has(before, i) && takes(op, c)) s_.add(after, i + 1);
        continue;
      }
      switch (op.opcode) {
        case RX_BACKREF_START:
        case RX_BACKREF_END:
        case RX_PLUS_START:
        case RX_OPT_END:
        case RX_GROUP_START:
        case RX_GROUP_END:
        case RX_ALT_END:
          if (s_.has(after, i)) s_.add(after, i + 1);
          break;
        case RX_PLUS_END:
          if (s_.has(after, i)) {
            s_.add(after, i + 1);
            uint32_t loop = i - op.operand;
            if (loop >= from && !s_.has(after, loop)) {
              s_.add(after, loop);
              i = loop - 1;  // the scan goes on from the loop's start (loop >= from >= 1)
            }
          }
          break;
        case RX_OPT_START:
        case RX_ALT_START:
          if (s_.has(after, i)) {
            s_.add(after, i + 1);
            s_.add(after, i + op.operand);
          }
          break;
        case RX_ALT_BACK:
          if (s_.has(after, i)) s_.add(after, altEnd(i + 1));
          break;
        case RX_ALT_NEXT:
          if (s_.has(after, i)) {
            s_.add(after, i + 1);
            if (ops_[i + op.operand].opcode != RX_ALT_END) s_.add(after, i + op.operand);
          }
          break;
        default:  // RX_END
          break;
      }
    }
  }

  // The same step over the whole program from the closures: the states the
  // takers in `before` enable, with all they reach by empty moves. In place,
  // what a taker enables may take the character in turn, as in the scan.
  void stepByClosures(Reg before, uint32_t c, Reg after) {
    const QVRegexProgram* g = x_.g;
    uint64_t result = s_.word0(after);
    uint64_t pending = s_.word0(before) & g->takers, seen = 0;
    while (pending) {
      uint32_t i = uint32_t(__builtin_ctzll(pending));
      pending &= pending - 1;
      seen |= uint64_t(1) << i;
      if (!takes(ops_[i], c)) continue;
      uint64_t added = g->closures[i + 1] & ~result;
      result |= added;
      if (before == after) pending |= added & g->takers & ~seen;
    }
    s_.setWord0(after, result);
  }

  // Whether a step covers the whole program of one that has closures.
  bool wholeProgram(uint32_t from, uint32_t to) const {
    const QVRegexProgram* g = x_.g;
    return g->closuresKnown && from == g->firstState + 1 && to == g->lastState;
  }

  // Whether an operator that takes a character takes c.
  bool takes(const QVRegexOp& op, uint32_t c) const {
    switch (op.opcode) {
      case RX_CHAR:
        return x_.charEqual(c, op.operand);
      case RX_ANY:
        return isCharacter(c);
      case RX_ANYOF:
        return isCharacter(c) && x_.inSet(op.operand, c);
      case RX_BOL:
        return c == kAtBol || c == kAtBolEol;
      case RX_EOL:
        return c == kAtEol || c == kAtBolEol;
      case RX_WORD_START:
        return c == kAtBow;
      case RX_WORD_END:
        return c == kAtEow;
      default:
        return false;
    }
  }

  // The first pass: whether any match ends in the range; *cold is the last
  // position where no match was under way.
  bool findEnd(const char** cold) {
    const uint32_t from = x_.g->firstState + 1, to = x_.g->lastState;
    startSet(Cur, from, to);
    s_.copy(Fresh, Cur);
    const char* p = x_.start;
    uint32_t lastc = kOut;
    const bool skip = x_.g->startKnown && x_.ordinal;
    while (true) {
      if (skip && p < x_.end && s_.equal(Cur, Fresh)) {
        // Nothing under way and no boundaries to feed: characters that no
        // start state takes leave the states as they are.
        const char* q = p;
        while (q < x_.end && uint8_t(*q) < 0x80 && !(x_.g->startCharacters[uint8_t(*q) >> 6] >> (*q & 63) & 1)) q++;
        if (q != p) {
          lastc = uint8_t(q[-1]);
          p = q;
        }
      }
      const char* np = p;
      uint32_t c = p < x_.end ? x_.take(&np) : kOut;
      if (s_.equal(Cur, Fresh)) *cold = p;
      boundaries(from, to, Cur, lastc, c);
      if (s_.has(Cur, to) || p >= x_.end) break;
      // A program anchored at the range start starts nothing later: once
      // the states taken from there are gone, nothing can match.
      if (x_.g->anchored && p == x_.start) s_.clear(Fresh);
      s_.copy(Tmp, Cur);
      s_.copy(Cur, Fresh);
      step(from, to, Tmp, c, Cur);
      if (x_.g->anchored && s_.empty(Cur)) return false;
      lastc = c;
      p = np;
    }
    return s_.has(Cur, to);
  }

  // The states of a match that starts here, before any character.
  void startSet(Reg s, uint32_t from, uint32_t to) {
    if (wholeProgram(from, to)) {
      // A step from the closures expects the set it adds to to be closed.
      s_.setWord0(s, x_.g->closures[from]);
      return;
    }
    s_.clear(s);
    s_.add(s, from);
    step(from, to, s, kNothing, s);
  }

  // The end of the longest match of operators from..to - 1 that starts at
  // sp and ends at or before stop; NULL when none does.
  const char* longest(const char* sp, const char* stop, uint32_t from, uint32_t to) {
    startSet(Cur, from, to);
    const char* p = sp;
    const char* found = nullptr;
    uint32_t lastc = x_.before(sp);
    while (true) {
      const char* np = p;
      uint32_t c = p < x_.end ? x_.take(&np) : kOut;
      boundaries(from, to, Cur, lastc, c);
      if (s_.has(Cur, to)) found = p;
      if (p >= stop || s_.empty(Cur)) break;
      s_.copy(Tmp, Cur);
      s_.clear(Cur);
      step(from, to, Tmp, c, Cur);
      lastc = c;
      p = np;
    }
    return found;
  }

  // Splits [sp, ep), which operators ss..es - 1 match exactly, among the
  // groups they hold.
  void split(qvregmatch_t* groups, uint32_t ss, uint32_t es, const char* sp, const char* ep) {
    uint32_t i = ss;
    while (i < es) {
      const QVRegexOp op = ops_[i];
      switch (op.opcode) {
        case RX_CHAR:
        case RX_ANY:
        case RX_ANYOF:
          sp = x_.next(sp);
          i++;
          break;
        case RX_GROUP_START:
          groups[op.operand].rm_so = sp - x_.subject;
          i++;
          break;
        case RX_GROUP_END:
          groups[op.operand].rm_eo = sp - x_.subject;
          i++;
          break;
        case RX_OPT_START: {
          uint32_t close = i + op.operand;
          const char* stp = span(i, close + 1, es, sp, ep);
          if (longest(sp, stp, i + 1, close) == stp) split(groups, i + 1, close, sp, stp);
          sp = stp;
          i = close + 1;
          break;
        }
        case RX_PLUS_START: {
          uint32_t close = i + op.operand;
          const char* stp = span(i, close + 1, es, sp, ep);
          splitIterations(groups, i, close, sp, stp);
          sp = stp;
          i = close + 1;
          break;
        }
        case RX_ALT_START: {
          uint32_t close = altEnd(i + op.operand);
          const char* stp = span(i, close + 1, es, sp, ep);
          // The first alternative that takes exactly the span.
          uint32_t as = i + 1, marker = i + op.operand;
          while (true) {
            bool last = ops_[marker].opcode == RX_ALT_END;
            uint32_t ae = last ? marker : marker - 1;
            if (longest(sp, stp, as, ae) == stp) {
              split(groups, as, ae, sp, stp);
              break;
            }
            if (last) break;
            as = marker + 1;
            marker += ops_[marker].operand;
          }
          sp = stp;
          i = close + 1;
          break;
        }
        default:  // zero-width operators
          i++;
          break;
      }
    }
  }

 private:
  // The RX_ALT_END reached from an RX_ALT_NEXT at i.
  uint32_t altEnd(uint32_t i) const {
    while (ops_[i].opcode != RX_ALT_END) i += ops_[i].operand;
    return i;
  }

  // Feeds the line and word boundaries between lastc and c to set s.
  void boundaries(uint32_t from, uint32_t to, Reg s, uint32_t lastc, uint32_t c) {
    const QVRegexProgram* g = x_.g;
    if (!g->bolCount && !g->eolCount && !g->usesWords) return;
    bool newline = g->flags & REG_NEWLINE;
    bool bol = (lastc == kOut && !(x_.eflags & REG_NOTBOL)) || (lastc == '\n' && newline);
    bool eol = (c == kOut && !(x_.eflags & REG_NOTEOL)) || (c == '\n' && newline);
    uint32_t times = (bol ? g->bolCount : 0) + (eol ? g->eolCount : 0);
    if (times) {
      uint32_t at = bol && eol ? kAtBolEol : bol ? kAtBol : kAtEol;
      for (uint32_t k = 0; k < times; k++) step(from, to, s, at, s);
    }
    if (!g->usesWords) return;
    bool wordBefore = isWordChar(lastc), wordAfter = isWordChar(c);
    if ((bol || (!isPseudo(lastc) && !wordBefore)) && wordAfter) step(from, to, s, kAtBow, s);
    if (wordBefore && (eol || (!isPseudo(c) && !wordAfter))) step(from, to, s, kAtEow, s);
  }

  // The end of the longest span from sp that the element at operators
  // first..after - 1 can take while operators after..es - 1 still match the
  // rest up to ep.
  const char* span(uint32_t first, uint32_t after, uint32_t es, const char* sp, const char* ep) {
    const char* bound = ep;
    while (true) {
      const char* q = longest(sp, bound, first, after);
      if (!q) return sp;
      if (longest(q, ep, after, es) == ep) return q;
      if (q <= sp) return sp;
      bound = x_.previous(q);
    }
  }

  // Splits inside the last iteration of the loop open..close over [sp, ep):
  // iterations are taken longest first, each leaving a rest that further
  // iterations can still take.
  void splitIterations(qvregmatch_t* groups, uint32_t open, uint32_t close, const char* sp, const char* ep) {
    const char* ssp = sp;
    while (true) {
      const char* bound = ep;
      const char* q;
      while (true) {
        q = longest(ssp, bound, open + 1, close);
        if (!q) return;
        if (q == ep) return split(groups, open + 1, close, ssp, q);
        if (q > ssp && longest(q, ep, open, close + 1) == ep) break;
        if (q <= ssp) return;
        bound = x_.previous(q);
      }
      ssp = q;
    }
  }

  const Context& x_;
  const QVRegexOp* ops_;
  Sets& s_;
};

// Whether the required characters follow one another somewhere in the range.
bool hasRequired(const Context& x) {
  const QVRegexProgram* g = x.g;
  const uint32_t* req = g->required;
  uint32_t length = g->requiredLength;
  if (x.ordinal) {
    bool ascii = true;
    for (uint32_t k = 0; k < length; k++) ascii = ascii && req[k] < 0x80;
    if (ascii) {
      // ASCII bytes of UTF-8 text are whole characters wherever they lie.
      char needle[64];
      if (length <= sizeof needle) {
        for (uint32_t k = 0; k < length; k++) needle[k] = char(req[k]);
        return memmem(x.start, size_t(x.end - x.start), needle, length) != nullptr;
      }
    }
  }
  for (const char* p = x.start; p < x.end; p = x.next(p)) {
    const char* q = p;
    uint32_t k = 0;
    while (k < length && q < x.end && x.charEqual(x.take(&q), req[k])) k++;
    if (k == length) return true;
  }
  return false;
}

template <class Sets>
int32_t run(const Context& x, size_t n, qvregmatch_t match[]) {
  Sets sets(x.g->stateCount);
  Matcher<Sets> m(x, sets);
  const char* cold = x.start;
  if (!m.findEnd(&cold)) return REG_NOMATCH;
  if (n == 0) return 0;
  const uint32_t from = x.g->firstState + 1, to = x.g->lastState;
  const char* ep;
  while (!(ep = m.longest(cold, x.end, from, to))) {
    if (cold >= x.end) return REG_NOMATCH;
    cold = x.next(cold);
  }
  match[0].rm_so = cold - x.subject;
  match[0].rm_eo = ep - x.subject;
  if (n == 1) return 0;
  size_t groupCount = size_t(x.g->subexpressionCount) + 1;
  auto* groups = static_cast<qvregmatch_t*>(ksZoneMalloc(nullptr, groupCount * sizeof(qvregmatch_t)));
  for (size_t k = 0; k < groupCount; k++) groups[k] = {-1, -1};
  m.split(groups, from, to, cold, ep);
  for (size_t k = 1; k < n; k++) match[k] = k < groupCount ? groups[k] : qvregmatch_t{-1, -1};
  ksZoneFree(nullptr, groups);
  return 0;
}

}  // namespace

int32_t qvregexec(const qvregex_t* regex, const char* subject, size_t n, qvregmatch_t match[], int32_t flags) {
  if (!regex || regex->re_magic != QVREG_MAGIC || !regex->re_g) return REG_BADPAT;
  const QVRegexProgram* g = regex->re_g;
  if (g->magic != QVREG_PROGRAM_MAGIC || (g->innerFlags & QVREG_INCONSISTENT)) return REG_BADPAT;
  if (!subject) return REG_INVARG;
  flags &= REG_NOTBOL | REG_NOTEOL | REG_SUBJECT_RANGE;
  if (g->flags & REG_NOSUB) n = 0;
  if (n && !match) return REG_INVARG;

  Context x{};
  x.g = g;
  x.ops = g->ops;
  x.eflags = flags;
  x.subject = subject;
  if (flags & REG_SUBJECT_RANGE) {
    if (!match || match[0].rm_so < 0 || match[0].rm_eo < match[0].rm_so) return REG_INVARG;
    x.start = subject + match[0].rm_so;
    x.end = subject + match[0].rm_eo;
  } else {
    x.start = subject;
    x.end = subject + strlen(subject);
  }
  x.order = qvcolmCharOrder(g->collationId);
  const QVCollationEntry* e = x.order.entry;
  x.ordinal = e && e->kind == QVCOLM_ORDINAL;
  x.identityWeight = !e || (!e->weighted && e->kind != QVCOLM_TRANSLATION);

  if (g->required && !hasRequired(x)) return REG_NOMATCH;
  if (g->stateCount <= QVREG_SMALL_STATES) return run<SmallSets>(x, n, match);
  return run<LargeSets>(x, n, match);
}

void qvregPrepareProgram(QVRegexProgram* g) {
  g->startKnown = g->closuresKnown = false;
  g->startCharacters[0] = g->startCharacters[1] = 0;
  Context x{};
  x.g = g;
  x.ops = g->ops;
  x.ordinal = x.identityWeight = true;
  const uint32_t from = g->firstState + 1, to = g->lastState;
  if (g->stateCount <= QVREG_CLOSURE_STATES) {
    LargeSets sets(g->stateCount);
    Matcher<LargeSets> m(x, sets);
    g->takers = 0;
    for (uint32_t i = from; i <= to; i++) {
      // From the whole program's first operator, so that a loop that leads
      // back before i is followed too.
      sets.clear(Cur);
      sets.add(Cur, i);
      m.step(from, to, Cur, kNothing, Cur);
      g->closures[i] = sets.word0(Cur);
      if (isTaker(g->ops[i].opcode)) g->takers |= uint64_t(1) << i;
    }
    g->closuresKnown = true;
  }
  if (g->bolCount || g->eolCount || g->usesWords) return;
  LargeSets sets(g->stateCount);
  Matcher<LargeSets> m(x, sets);
  m.startSet(Cur, from, to);
  if (sets.has(Cur, to)) return;  // an empty match: every position matches at once
  for (uint32_t i = from; i < to; i++) {
    if (!sets.has(Cur, i)) continue;
    const QVRegexOp& op = g->ops[i];
    for (uint32_t c = 0; c < 0x80; c++) {
      bool takes = (op.opcode == RX_CHAR && op.operand == c) || op.opcode == RX_ANY ||
                   (op.opcode == RX_ANYOF && x.inSet(op.operand, c));
      if (takes) g->startCharacters[c >> 6] |= uint64_t(1) << (c & 63);
    }
  }
  g->startKnown = true;
}
