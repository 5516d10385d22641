/*
 * Decodes a pickle byte stream into a graph of Value nodes by interpreting its opcodes on a stack
 * machine. Opcodes push values, collect those above a mark into containers, or share them through
 * a memo. Classes and functions named by the stream are held as text and matched against a few
 * known names, so nothing is imported or called. A persistent id registers its storage in the
 * StorageTable and leaves a reference that a later tensor rebuild looks up by node address, so the
 * id has to come first. Tensor extents are checked against that storage before the tensor node is
 * returned, and malformed input ends in a thrown Error.
 */
#include "checkpoint/unpickler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "base/status.h"

namespace timbre::checkpoint {

namespace {

// Bounds that keep a hostile pickle from exhausting memory or time. Real
// checkpoints stay far below them (a large state dict has a few thousand
// entries and about ten values per tensor).
constexpr size_t kMaxStack = 1u << 20;
// Each open MARK costs one entry in marks_, which kMaxStack does not count, so marks need a bound
// of their own.
constexpr size_t kMaxMarks = 1u << 12;
constexpr size_t kMaxMemo = 1u << 21;
constexpr size_t kMaxValues = 1u << 21;
// Applies to each of the two GLOBAL lines separately; a name of exactly 1024 bytes still passes.
constexpr size_t kMaxGlobalLine = 1024;
constexpr size_t kMaxTensorDims = 64;
// Nesting of containers; also bounds the recursion of anyone walking the result.
constexpr uint32_t kMaxDepth = 256;

using Mutable = std::shared_ptr<Value>;

// Opcode bytes of the pickle format. The textual protocol 0 forms, such as INT 'I' and PUT 'p',
// are absent, so they end in the default case of run() as unsupported.
enum Opcode : uint8_t {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2',
    BINFLOAT = 'G', BININT = 'J', BININT1 = 'K', BININT2 = 'M', NONE = 'N',
    BINPERSID = 'Q', REDUCE = 'R', BINSTRING = 'T', SHORT_BINSTRING = 'U',
    BINUNICODE = 'X', APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd',
    EMPTY_DICT = '}', APPENDS = 'e', BINGET = 'h', LONG_BINGET = 'j', LIST = 'l',
    EMPTY_LIST = ']', BINPUT = 'q', LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't',
    EMPTY_TUPLE = ')', SETITEMS = 'u', BINBYTES = 'B', SHORT_BINBYTES = 'C',
    PROTO = 0x80, NEWOBJ = 0x81, TUPLE1 = 0x85, TUPLE2 = 0x86, TUPLE3 = 0x87,
    NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e,
    EMPTY_SET = 0x8f, ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92,
    STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95, BYTEARRAY8 = 0x96,
};

// Code points up to 255 of UTF-8 text as one byte each; false for others.
bool utf8_to_latin1(const std::string& text, std::string& out) {
    // On a false return, out may already hold the characters converted so far, so the caller has
    // to discard it.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // 0xc2 and 0xc3 are the lead bytes of U+0080 to U+00FF, and masking with 0xfe accepts
        // exactly those two. The length test comes before text[i + 1] is read as a continuation
        // byte.
        if ((c & 0xfe) != 0xc2 || i + 1 >= text.size() || (static_cast<uint8_t>(text[i + 1]) & 0xc0) != 0x80) {
            return false;
        }
        // For the bytes c3 a9, (0xc3 & 0x1f) << 6 gives 0xc0 and 0xa9 & 0x3f gives 0x29, which
        // combine to 0xe9. The ++i consumes the continuation byte, so the loop moves on to the
        // next character.
        out.push_back(static_cast<char>(((c & 0x1f) << 6) | (static_cast<uint8_t>(text[++i]) & 0x3f)));
    }
    return true;
}

// What a persistent id resolved to.
struct StorageRef {
    std::string key;
    c10::ScalarType dtype;
    // The size of the view when the persistent id describes one, otherwise the count of the whole
    // root storage.
    int64_t numel;       // elements the tensor may address
    int64_t offset = 0;  // start of a legacy storage view inside its root
};

// The machine state for one pickle. Nothing resets it, so an object serves a single run(). The
// side tables identify nodes by address, which is why nodes are shared by pointer and not copied
// between stack, memo and containers.
class Unpickler {
public:
    Unpickler(ByteSource& source, const std::string& context, StorageTable* storages)
        : in_(source), context_(context), storages_(storages) {}

    Value::Ptr run();

private:
    // Reports the start of the current opcode, not the byte where reading stopped, because run()
    // records op_position_ before it reads the opcode.
    [[noreturn]] void fail(const std::string& what) const {
        throw Error(TIMBRE_ERROR_FORMAT, context_ + ": " + what + " at byte " + std::to_string(op_position_));
    }

    // Called before a read or an allocation of a length taken from the stream, so a length prefix
    // far larger than the remaining input fails here and reserves no memory.
    void need(uint64_t count) {
        if (count > in_.remaining()) {
            fail("truncated pickle (" + std::to_string(count) + " bytes needed, " +
                 std::to_string(in_.remaining()) + " left)");
        }
    }
    uint8_t u8() {
        need(1);
        uint8_t b;
        in_.read(&b, 1);
        return b;
    }
    // Callers pass 2, 4 or 8; more than 8 would overrun buf. The loop starts at the last byte, the
    // most significant: 01 02 gives 2, then 2 << 8 | 1 = 513.
    uint64_t little_endian(size_t bytes) {
        need(bytes);
        uint8_t buf[8];
        in_.read(buf, bytes);
        uint64_t v = 0;
        for (size_t i = bytes; i-- > 0;) {
            v = (v << 8) | buf[i];
        }
        return v;
    }
    std::string bytes(uint64_t count) {
        // Has to come before the string is built, since count can be any 64-bit number from the
        // stream.
        need(count);
        std::string s(static_cast<size_t>(count), '\0');
        in_.read(reinterpret_cast<uint8_t*>(s.data()), s.size());
        return s;
    }
    // Reads up to a newline, which is consumed but not returned. Input that ends before the
    // newline fails in u8().
    std::string line() {
        std::string s;
        for (;;) {
            const uint8_t c = u8();
            if (c == '\n') {
                return s;
            }
            if (s.size() >= kMaxGlobalLine) {
                fail("GLOBAL name longer than " + std::to_string(kMaxGlobalLine) + " bytes");
            }
            s.push_back(static_cast<char>(c));
        }
    }

    // Node creation goes through here, so the value limit and the keep-alive list cover every
    // node, including those later popped and dropped.
    Mutable make(Value::Kind kind) {
        if (++values_made_ > kMaxValues) {
            fail("more than " + std::to_string(kMaxValues) + " values");
        }
        auto v = std::make_shared<Value>();
        v->kind = kind;
        // Kept alive to the end, so the identity sets below never see a
        // freed address reused.
        made_.push_back(v);
        return v;
    }
    Mutable make_int(int64_t i) {
        auto v = make(Value::Kind::Int);
        v->integer = i;
        return v;
    }
    Mutable make_text(Value::Kind kind, std::string text) {
        auto v = make(kind);
        v->text = std::move(text);
        return v;
    }

    // Takes the pointer by value, so push(top()) has its own copy before the vector may
    // reallocate.
    void push(Mutable v) {
        if (stack_.size() >= kMaxStack) {
            fail("pickle stack deeper than " + std::to_string(kMaxStack));
        }
        stack_.push_back(std::move(v));
    }
    Mutable pop() {
        if (stack_.size() <= floor()) {
            fail("pickle stack underflow");
        }
        Mutable v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    // The reference points into stack_ and is invalid after the next push, so callers take the
    // operands off first and use it before pushing again.
    Mutable& top() {
        if (stack_.size() <= floor()) {
            fail("pickle stack underflow");
        }
        return stack_.back();
    }
    // Values above the innermost mark belong to it; nothing may pop below it.
    size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    // Takes off the innermost mark and everything above it, in the order pushed. With the stack
    // [d, k, v] and a mark at 1, it returns [k, v] and leaves [d].
    std::vector<Mutable> pop_mark() {
        if (marks_.empty()) {
            fail("no MARK for an opcode that needs one");
        }
        // Not larger than the stack size, because pop() refuses to go below the innermost mark.
        // The iterator range below relies on that.
        const size_t start = marks_.back();
        marks_.pop_back();
        std::vector<Mutable> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(stack_.end()));
        // Drops the slots whose pointers were just moved out; left in place they would be null
        // values on the stack.
        stack_.resize(start);
        return items;
    }

    void memo_put(uint64_t index) {
        // A full memo still accepts a new value for an index it already holds, since that does not
        // grow the map.
        if (memo_.size() >= kMaxMemo && memo_.find(index) == memo_.end()) {
            fail("pickle memo larger than " + std::to_string(kMaxMemo));
        }
        // Stores the pointer, not a copy. A list is usually memoized while empty and filled
        // afterwards, and later gets must see the filled list.
        memo_[index] = top();
    }
    void memo_get(uint64_t index) {
        auto it = memo_.find(index);
        if (it == memo_.end()) {
            fail("memo entry " + std::to_string(index) + " used before it was stored");
        }
        push(it->second);
    }

    // A value once placed inside another is never modified again, which keeps
    // the graph free of cycles.
    void place(const Mutable& v) { placed_.insert(v.get()); }
    // Records that `child` now lies inside `parent`, bounding the nesting.
    void nest(const Value* parent, const Value* child) {
        auto found = depth_.find(child);
        // A value without an entry counts as 0, so a list around an int has depth 1; 256 lists
        // around it pass and the next one fails. The number is copied out here because
        // depth_[parent] below may rehash and invalidate found.
        const uint32_t depth = (found == depth_.end() ? 0 : found->second) + 1;
        if (depth > kMaxDepth) {
            fail("values nested deeper than " + std::to_string(kMaxDepth));
        }
        uint32_t& parent_depth = depth_[parent];
        // Only the direct parent is updated. That is enough when a child is complete before it is
        // placed, as its depth then no longer changes.
        parent_depth = std::max(parent_depth, depth);
    }
    void require_unplaced(const Mutable& container, const char* opcode) {
        // Looks at the node's address, so reaching the same container again through the memo or
        // DUP is caught as well.
        if (placed_.count(container.get())) {
            fail(std::string(opcode) + " on a value already placed inside another");
        }
    }

    Mutable tuple_of(std::vector<Mutable> items) {
        auto t = make(Value::Kind::Tuple);
        for (auto& item : items) {
            place(item);
            nest(t.get(), item.get());
            t->items.push_back(std::move(item));
        }
        return t;
    }

    void append_to(Mutable& list, std::vector<Mutable> items, const char* opcode);
    void set_items(Mutable& dict, std::vector<Mutable> items, const char* opcode);
    void set_item(Value& dict, Mutable key, Mutable value);
    Mutable global(const std::string& module, const std::string& name);
    Mutable call(const Mutable& callable, const Mutable& args, const char* opcode);
    Mutable rebuild_tensor(const std::string& function, const Value& args);
    Mutable persistent_load(const Mutable& pid);
    Mutable big_int(const std::string& little_endian_bytes);
    std::vector<int64_t> int_tuple(const Value& v, const char* what);

    ByteSource& in_;
    // A reference to the caller's string, which has to outlive this object.
    const std::string& context_;
    StorageTable* storages_;
    uint64_t op_position_ = 0;
    std::vector<Mutable> stack_;
    // Stack sizes at the time of each open MARK, outermost first. They do not decrease towards the
    // back, because the stack cannot shrink below the last one.
    std::vector<size_t> marks_;
    std::unordered_map<uint64_t, Mutable> memo_;
    std::unordered_set<const Value*> placed_;
    // Nodes pushed by GLOBAL and STACK_GLOBAL. call() accepts nothing else as a callable, so an
    // opaque object that merely carries the same text does not qualify.
    std::unordered_set<const Value*> globals_;
    // Links the opaque node pushed for a persistent id to its storage; rebuild_tensor() finds it
    // by the address of its first argument.
    std::unordered_map<const Value*, StorageRef> storage_refs_;
    // Container levels below each value, kept up to date by nest().
    std::unordered_map<const Value*, uint32_t> depth_;
    // Per dict: string or int key -> entry position, so repeated keys replace.
    std::unordered_map<const Value*, std::unordered_map<std::string, size_t>> dict_keys_;
    size_t values_made_ = 0;
    std::vector<Mutable> made_;
};

void Unpickler::append_to(Mutable& list, std::vector<Mutable> items, const char* opcode) {
    // Items are marked as placed before the list is checked, so a list appended to itself is found
    // to be placed already and is refused instead of forming a cycle.
    for (auto& item : items) {
        place(item);
    }
    if (list->kind != Value::Kind::List) {
        fail(std::string(opcode) + " on a " + list->kind_name() + ", not a list");
    }
    require_unplaced(list, opcode);
    for (auto& item : items) {
        nest(list.get(), item.get());
        list->items.push_back(std::move(item));
    }
}

void Unpickler::set_item(Value& dict, Mutable key, Mutable value) {
    nest(&dict, key.get());
    nest(&dict, value.get());
    // The prefix keeps the string "1" (s1) apart from the int 1 (i1). Keys of other kinds get no
    // signature and are appended without a search for duplicates.
    std::string signature;
    if (key->kind == Value::Kind::String) {
        signature = "s" + key->text;
    } else if (key->kind == Value::Kind::Int) {
        signature = "i" + std::to_string(key->integer);
    }
    if (!signature.empty()) {
        auto& keys = dict_keys_[&dict];
        auto found = keys.find(signature);
        if (found != keys.end()) {
            // The entry keeps its first position, as in a Python dict: a=1, b=2, a=3 ends as a=3,
            // b=2.
            dict.entries[found->second].second = std::move(value);
            return;
        }
        // The current size is the index the new entry gets from emplace_back below, so this has to
        // run before it.
        keys.emplace(std::move(signature), dict.entries.size());
    }
    dict.entries.emplace_back(std::move(key), std::move(value));
}

void Unpickler::set_items(Mutable& dict, std::vector<Mutable> items, const char* opcode) {
    // As in append_to(), placing first makes a dict used as its own key or value fail in
    // require_unplaced().
    for (auto& item : items) {
        place(item);
    }
    if (items.size() % 2 != 0) {
        fail(std::string(opcode) + " with an odd number of keys and values");
    }
    if (dict->kind != Value::Kind::Dict) {
        fail(std::string(opcode) + " on a " + dict->kind_name() + ", not a dict");
    }
    require_unplaced(dict, opcode);
    // The items alternate key and value; the even count checked above keeps i + 1 in range.
    for (size_t i = 0; i < items.size(); i += 2) {
        set_item(*dict, std::move(items[i]), std::move(items[i + 1]));
    }
}

Mutable Unpickler::global(const std::string& module, const std::string& name) {
    // The node holds the dotted name, which call() compares with the names it knows. A name it
    // does not know is no error here.
    auto g = make_text(Value::Kind::Opaque, module + "." + name);
    globals_.insert(g.get());
    return g;
}

// Decodes the little-endian two's-complement payload of LONG1 and LONG4, in which an empty payload
// stands for zero.
Mutable Unpickler::big_int(const std::string& little_endian_bytes) {
    const size_t n = little_endian_bytes.size();
    if (n == 0) {
        return make_int(0);
    }
    if (n <= 8) {
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) {
            v = (v << 8) | static_cast<uint8_t>(little_endian_bytes[i]);
        }
        // Sign-extend from the top byte.
        if (n < 8 && (static_cast<uint8_t>(little_endian_bytes[n - 1]) & 0x80)) {
            // For the single byte 0x80 the mask is 0xffffffffffffff00 and the result -128. Eight
            // bytes already fill the word and are excluded, as a shift by 64 would be undefined.
            v |= ~uint64_t{0} << (8 * n);
        }
        return make_int(static_cast<int64_t>(v));
    }
    // Wider than 64 bits: kept as its two's-complement bytes.
    auto v = make_text(Value::Kind::Opaque, "builtins.int");
    v->items.push_back(make_text(Value::Kind::Bytes, little_endian_bytes));
    return v;
}

// Copies a size or stride argument into plain integers. The values may still be negative here;
// check_tensor_extent() rejects that.
std::vector<int64_t> Unpickler::int_tuple(const Value& v, const char* what) {
    if (v.kind != Value::Kind::Tuple && v.kind != Value::Kind::List) {
        fail(std::string("tensor ") + what + " is a " + v.kind_name() + ", not a tuple");
    }
    if (v.items.size() > kMaxTensorDims) {
        fail(std::string("tensor ") + what + " has more than " + std::to_string(kMaxTensorDims) + " dimensions");
    }
    std::vector<int64_t> out;
    for (const auto& item : v.items) {
        if (item->kind != Value::Kind::Int) {
            fail(std::string("tensor ") + what + " holds a " + item->kind_name() + ", not an int");
        }
        out.push_back(item->integer);
    }
    return out;
}

// Returns null when the first argument is no storage registered by persistent_load(); call() then
// keeps the whole call as an opaque object. Arguments after the fourth are not read.
Mutable Unpickler::rebuild_tensor(const std::string& function, const Value& args) {
    // _rebuild_tensor(storage, offset, size, stride) and _rebuild_tensor_v2,
    // which adds requires_grad, backward hooks and optional metadata.
    if (args.items.size() < 4) {
        fail(function + " with " + std::to_string(args.items.size()) + " arguments");
    }
    auto ref = storage_refs_.find(args.items[0].get());
    if (ref == storage_refs_.end()) {
        return nullptr;
    }
    const Value& offset = *args.items[1];
    if (offset.kind != Value::Kind::Int) {
        fail("tensor storage offset is a " + std::string(offset.kind_name()) + ", not an int");
    }
    auto t = make(Value::Kind::Tensor);
    t->tensor.storage_key = ref->second.key;
    t->tensor.dtype = ref->second.dtype;
    t->tensor.sizes = int_tuple(*args.items[2], "size");
    t->tensor.strides = int_tuple(*args.items[3], "stride");
    if (t->tensor.sizes.size() != t->tensor.strides.size()) {
        fail("tensor on storage '" + ref->second.key + "' has " + std::to_string(t->tensor.sizes.size()) +
             " sizes but " + std::to_string(t->tensor.strides.size()) + " strides");
    }
    if (offset.integer < 0) {
        fail("tensor on storage '" + ref->second.key + "' has negative offset " + std::to_string(offset.integer));
    }
    // The offset is checked against the view, before the view's start is added. With a view of 20
    // elements at 100, a tensor offset of 5 is checked against 20 and then stored as 105. The view
    // itself was checked to lie inside the root, so the sum cannot overflow.
    check_tensor_extent(
        TensorRecord{ref->second.key, ref->second.dtype, offset.integer, t->tensor.sizes, t->tensor.strides},
        ref->second.numel, context_);
    // A legacy view's elements start inside its root storage.
    t->tensor.storage_offset = offset.integer + ref->second.offset;
    return t;
}

// Stands in for calling a Python function: known names yield a dict, a tensor, bytes or their own
// first argument. Whatever matches no branch, or matches a name but not the expected arguments,
// falls through to an opaque object.
Mutable Unpickler::call(const Mutable& callable, const Mutable& args, const char* opcode) {
    if (!globals_.count(callable.get())) {
        fail(std::string(opcode) + " on a " + callable->kind_name() + " that is not a class or function");
    }
    if (args->kind != Value::Kind::Tuple) {
        fail(std::string(opcode) + " arguments are a " + args->kind_name() + ", not a tuple");
    }
    const std::string& name = callable->text;
    if (name == "collections.OrderedDict") {
        auto dict = make(Value::Kind::Dict);
        // OrderedDict(pairs): a list of (key, value) tuples.
        if (!args->items.empty() && args->items[0]->kind == Value::Kind::List) {
            for (const auto& pair : args->items[0]->items) {
                if (pair->kind != Value::Kind::Tuple || pair->items.size() != 2) {
                    fail("OrderedDict argument is not a list of pairs");
                }
                // Casting const away is well defined because make() created the nodes as
                // non-const.
                set_item(*dict, std::const_pointer_cast<Value>(pair->items[0]),
                         std::const_pointer_cast<Value>(pair->items[1]));
            }
        }
        return dict;
    }
    if (name == "torch._utils._rebuild_tensor_v2" || name == "torch._utils._rebuild_tensor") {
        // A null result falls past the remaining branches to the opaque object at the end.
        if (auto t = rebuild_tensor(name, *args)) {
            return t;
        }
    }
    if ((name == "torch._utils._rebuild_parameter" || name == "torch._utils._rebuild_parameter_with_state") &&
        !args->items.empty() && args->items[0]->kind == Value::Kind::Tensor) {
        // The parameter and its tensor become one shared node; the remaining arguments are
        // dropped.
        return std::const_pointer_cast<Value>(args->items[0]);
    }
    // The C++ pickler tags typed containers (restore_type_tag(value, type))
    // and once wrote typed lists through build_*list(list).
    const bool passes_first_argument =
        name == "torch.jit._pickle.restore_type_tag" ||
        (name.rfind("torch.jit._pickle.build_", 0) == 0 && name.size() > 4 &&
         name.compare(name.size() - 4, 4, "list") == 0);
    // The name test above accepts build_intlist, for example, but not build_tensor_from_id, which
    // does not end in "list".
    if (passes_first_argument && !args->items.empty()) {
        return std::const_pointer_cast<Value>(args->items[0]);
    }
    // Protocol 2 writes bytes as _codecs.encode(text, 'latin1').
    if (name == "_codecs.encode" && args->items.size() == 2 && args->items[0]->kind == Value::Kind::String &&
        args->items[1]->kind == Value::Kind::String &&
        (args->items[1]->text == "latin1" || args->items[1]->text == "latin-1")) {
        std::string latin1;
        // Text with a character above U+00FF is not converted and stays an opaque call.
        if (utf8_to_latin1(args->items[0]->text, latin1)) {
            return make_text(Value::Kind::Bytes, std::move(latin1));
        }
    }
    auto object = make_text(Value::Kind::Opaque, name);
    place(args);
    nest(object.get(), args.get());
    // The argument tuple becomes the first item; a state from a later BUILD is added after it.
    object->items.push_back(args);
    return object;
}

// Turns the tuple of a persistent id into a node for its storage. No tensor data is read here;
// only the key, type and sizes are recorded.
Mutable Unpickler::persistent_load(const Mutable& pid) {
    if (!storages_) {
        fail("persistent id in a pickle that holds no tensors");
    }
    // ('storage', storage class, key, location, numel[, view metadata])
    const auto& p = pid->items;
    if (pid->kind != Value::Kind::Tuple || p.size() < 5 || p[0]->kind != Value::Kind::String ||
        p[0]->text != "storage") {
        fail("persistent id is not a ('storage', ...) tuple");
    }
    // Checked by node identity, so a plain string in this position is refused even if it spells a
    // storage class.
    if (!globals_.count(p[1].get())) {
        fail("persistent id names no storage class");
    }
    if (p[2]->kind != Value::Kind::String || p[4]->kind != Value::Kind::Int) {
        fail("persistent id has no string key and int size");
    }
    if (p[4]->integer < 0) {
        fail("storage '" + p[2]->text + "' has negative size " + std::to_string(p[4]->integer));
    }
    c10::ScalarType dtype;
    if (!storage_class_dtype(p[1]->text, dtype)) {
        // Not a storage this reader knows: the value stays opaque.
        auto object = make_text(Value::Kind::Opaque, p[1]->text);
        place(pid);
        nest(object.get(), pid.get());
        object->items.push_back(pid);
        return object;
    }
    // Several tensors may name the same storage. The table keeps one entry per key and throws when
    // type or size disagree. The count passed is that of the root, also when a view follows.
    const StorageInfo& root = storages_->add(StorageInfo{p[2]->text, dtype, p[4]->integer}, context_);
    StorageRef ref{root.key, dtype, root.numel, 0};
    if (p.size() > 5 && p[5]->kind == Value::Kind::Tuple) {
        // Legacy storage view: (view key, offset, view size) inside the root.
        const auto& view = p[5]->items;
        if (view.size() != 3 || view[1]->kind != Value::Kind::Int || view[2]->kind != Value::Kind::Int) {
            fail("storage '" + root.key + "' has a malformed view description");
        }
        const int64_t offset = view[1]->integer;
        const int64_t size = view[2]->integer;
        // Compares size with what is left after offset, since offset + size could overflow. For a
        // root of 100 and an offset of 90, a size of 10 passes and 20 fails.
        if (offset < 0 || size < 0 || offset > root.numel || size > root.numel - offset) {
            fail("view of storage '" + root.key + "' at " + std::to_string(offset) + " of " +
                 std::to_string(size) + " elements lies outside its " + std::to_string(root.numel));
        }
        ref.offset = offset;
        ref.numel = size;
    }
    auto object = make_text(Value::Kind::Opaque, p[1]->text);
    // The node's text is only the class name; this entry is what makes it usable as a storage.
    storage_refs_.emplace(object.get(), std::move(ref));
    return object;
}

// Executes opcodes until STOP returns the result or something throws. Input that ends without a
// STOP fails in u8() as truncated, and bytes after the STOP are left unread.
Value::Ptr Unpickler::run() {
    for (;;) {
        op_position_ = in_.position();
        const uint8_t op = u8();
        switch (op) {
        case PROTO:
            // A newer protocol is reported as unsupported rather than as a format error, so
            // callers can tell the two apart.
            if (const uint8_t protocol = u8(); protocol > 5) {
                throw Error(TIMBRE_ERROR_UNSUPPORTED, context_ + ": pickle protocol " + std::to_string(protocol) +
                                                          ", above the 5 this reader knows");
            }
            break;
        case FRAME:
            // The frame length is read and dropped; the frame's content follows as ordinary
            // opcodes.
            little_endian(8);
            break;
        case STOP: {
            // An open mark or a second value means the stream was not balanced, so there is no
            // single result to return.
            if (!marks_.empty() || stack_.size() != 1) {
                fail("STOP with " + std::to_string(stack_.size()) + " values on the stack");
            }
            return stack_.back();
        }
        case MARK:
            if (marks_.size() >= kMaxMarks) {
                fail("MARKs nested deeper than " + std::to_string(kMaxMarks));
            }
            marks_.push_back(stack_.size());
            break;
        case POP:
            pop();
            break;
        case POP_MARK:
            pop_mark();
            break;
        case DUP:
            push(top());
            break;
        case NONE:
            push(make(Value::Kind::None));
            break;
        case NEWTRUE:
        case NEWFALSE: {
            auto v = make(Value::Kind::Bool);
            v->boolean = op == NEWTRUE;
            push(std::move(v));
            break;
        }
        case BININT:
            // The cast through int32_t restores the sign: ff ff ff ff becomes -1. BININT1 and
            // BININT2 are unsigned and need no such step.
            push(make_int(static_cast<int32_t>(static_cast<uint32_t>(little_endian(4)))));
            break;
        case BININT1:
            push(make_int(u8()));
            break;
        case BININT2:
            push(make_int(static_cast<int64_t>(little_endian(2))));
            break;
        case LONG1:
            push(big_int(bytes(u8())));
            break;
        case LONG4: {
            const auto n = static_cast<int32_t>(static_cast<uint32_t>(little_endian(4)));
            // The length is signed in the format; converted to uint64_t unchecked, -1 would become
            // a huge count.
            if (n < 0) {
                fail("LONG4 with negative length");
            }
            push(big_int(bytes(static_cast<uint64_t>(n))));
            break;
        }
        case BINFLOAT: {
            need(8);
            uint8_t be[8];
            in_.read(be, 8);
            uint64_t bits = 0;
            // Unlike the integers, the float is stored big-endian: 3f f0 followed by six zero
            // bytes gives 0x3ff0000000000000, which is 1.0.
            for (uint8_t b : be) {
                bits = (bits << 8) | b;
            }
            auto v = make(Value::Kind::Float);
            std::memcpy(&v->real, &bits, sizeof bits);
            push(std::move(v));
            break;
        }
        case SHORT_BINUNICODE:
            push(make_text(Value::Kind::String, bytes(u8())));
            break;
        case BINUNICODE:
            push(make_text(Value::Kind::String, bytes(little_endian(4))));
            break;
        case BINUNICODE8:
            push(make_text(Value::Kind::String, bytes(little_endian(8))));
            break;
        case SHORT_BINSTRING:
            // Old byte-oriented strings become the same String kind as Unicode ones, so both work
            // as dict keys and storage keys.
            push(make_text(Value::Kind::String, bytes(u8())));
            break;
        case BINSTRING: {
            const auto n = static_cast<int32_t>(static_cast<uint32_t>(little_endian(4)));
            if (n < 0) {
                fail("BINSTRING with negative length");
            }
            push(make_text(Value::Kind::String, bytes(static_cast<uint64_t>(n))));
            break;
        }
        case SHORT_BINBYTES:
            push(make_text(Value::Kind::Bytes, bytes(u8())));
            break;
        case BINBYTES:
            push(make_text(Value::Kind::Bytes, bytes(little_endian(4))));
            break;
        case BINBYTES8:
        case BYTEARRAY8:
            push(make_text(Value::Kind::Bytes, bytes(little_endian(8))));
            break;
        case EMPTY_DICT:
            push(make(Value::Kind::Dict));
            break;
        case EMPTY_LIST:
            push(make(Value::Kind::List));
            break;
        case EMPTY_TUPLE:
            push(make(Value::Kind::Tuple));
            break;
        case EMPTY_SET:
            // Sets have no kind of their own; they are opaque nodes recognised by this text.
            push(make_text(Value::Kind::Opaque, "builtins.set"));
            break;
        case ADDITEMS: {
            auto items = pop_mark();
            Mutable& set = top();
            for (auto& item : items) {
                place(item);
            }
            // A GLOBAL naming builtins.set has the same kind and text as a set, so the globals_
            // test keeps the class itself from being filled.
            if (set->kind != Value::Kind::Opaque || set->text != "builtins.set" || globals_.count(set.get())) {
                fail("ADDITEMS on a value that is not a set");
            }
            require_unplaced(set, "ADDITEMS");
            for (auto& item : items) {
                nest(set.get(), item.get());
                // Equal elements are not merged; they are kept in stream order.
                set->items.push_back(std::move(item));
            }
            break;
        }
        case FROZENSET: {
            auto set = make_text(Value::Kind::Opaque, "builtins.frozenset");
            for (auto& item : pop_mark()) {
                place(item);
                nest(set.get(), item.get());
                set->items.push_back(std::move(item));
            }
            push(std::move(set));
            break;
        }
        case DICT: {
            // The items have to leave the stack before the new dict is pushed, so that it takes
            // their place and top() finds it.
            auto items = pop_mark();
            push(make(Value::Kind::Dict));
            set_items(top(), std::move(items), "DICT");
            break;
        }
        case LIST: {
            auto items = pop_mark();
            push(make(Value::Kind::List));
            append_to(top(), std::move(items), "LIST");
            break;
        }
        case TUPLE:
            push(tuple_of(pop_mark()));
            break;
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            // The three opcodes are consecutive, so 0x86 - 0x85 + 1 gives 2 items. They are filled
            // from the back because the last one is on top of the stack.
            const size_t n = op - TUPLE1 + 1;
            std::vector<Mutable> items(n);
            for (size_t i = n; i-- > 0;) {
                items[i] = pop();
            }
            push(tuple_of(std::move(items)));
            break;
        }
        case APPEND: {
            auto item = pop();
            std::vector<Mutable> items;
            items.push_back(std::move(item));
            append_to(top(), std::move(items), "APPEND");
            break;
        }
        case APPENDS: {
            auto items = pop_mark();
            append_to(top(), std::move(items), "APPENDS");
            break;
        }
        case SETITEM: {
            // The value was pushed last and so comes off first; set_items() expects the key before
            // it.
            auto value = pop();
            auto key = pop();
            std::vector<Mutable> items;
            items.push_back(std::move(key));
            items.push_back(std::move(value));
            set_items(top(), std::move(items), "SETITEM");
            break;
        }
        case SETITEMS: {
            auto items = pop_mark();
            set_items(top(), std::move(items), "SETITEMS");
            break;
        }
        case BINPUT:
            memo_put(u8());
            break;
        case LONG_BINPUT:
            memo_put(little_endian(4));
            break;
        case MEMOIZE:
            // The index is implicit: the number of entries so far. With 0 and 1 taken, the next
            // value goes to 2.
            memo_put(memo_.size());
            break;
        case BINGET:
            memo_get(u8());
            break;
        case LONG_BINGET:
            memo_get(little_endian(4));
            break;
        case GLOBAL: {
            // Read in separate statements because the evaluation order of function arguments is
            // not fixed, and the module line comes first in the stream.
            std::string module = line();
            std::string name = line();
            push(global(module, name));
            break;
        }
        case STACK_GLOBAL: {
            auto name = pop();
            auto module = pop();
            if (module->kind != Value::Kind::String || name->kind != Value::Kind::String) {
                fail("STACK_GLOBAL without module and name strings");
            }
            push(global(module->text, name->text));
            break;
        }
        case REDUCE: {
            auto args = pop();
            auto callable = pop();
            push(call(callable, args, "REDUCE"));
            break;
        }
        case NEWOBJ: {
            auto args = pop();
            auto cls = pop();
            // Creating an instance through cls.__new__ is treated like a plain call.
            push(call(cls, args, "NEWOBJ"));
            break;
        }
        case NEWOBJ_EX: {
            auto kwargs = pop();
            auto args = pop();
            auto cls = pop();
            auto object = call(cls, args, "NEWOBJ_EX");
            if (object->kind == Value::Kind::Opaque) {
                place(kwargs);
                nest(object.get(), kwargs.get());
                object->items.push_back(std::move(kwargs));
            }
            push(std::move(object));
            break;
        }
        case BUILD: {
            auto state = pop();
            // Placed before the check below, so an object given as its own state is refused.
            place(state);
            Mutable& object = top();
            // An OrderedDict's state (its _metadata) and a tensor's state are
            // not needed; an opaque object keeps its state beside its arguments.
            if (object->kind == Value::Kind::Opaque && !globals_.count(object.get()) &&
                !storage_refs_.count(object.get())) {
                require_unplaced(object, "BUILD");
                nest(object.get(), state.get());
                object->items.push_back(std::move(state));
            }
            break;
        }
        case BINPERSID: {
            auto pid = pop();
            push(persistent_load(pid));
            break;
        }
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", op);
            fail(std::string("unsupported pickle opcode ") + hex);
        }
        }
    }
}

} // namespace

const StorageInfo* StorageTable::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &storages_[it->second];
}

// Registers a storage or returns the one already known under its key. A repeated description has
// to agree in type and element count.
const StorageInfo& StorageTable::add(const StorageInfo& info, const std::string& context) {
    auto it = index_.find(info.key);
    if (it == index_.end()) {
        // The size before push_back is the position the new entry will have.
        index_.emplace(info.key, storages_.size());
        storages_.push_back(info);
        return storages_.back();
    }
    const StorageInfo& known = storages_[it->second];
    if (known.dtype != info.dtype || known.numel != info.numel) {
        throw Error(TIMBRE_ERROR_FORMAT, context + ": storage '" + info.key + "' is described twice differently (" +
                              c10::toString(known.dtype) + "[" + std::to_string(known.numel) + "] and " +
                              c10::toString(info.dtype) + "[" + std::to_string(info.numel) + "])");
    }
    return known;
}

// A null storages makes any persistent id an error, for pickles that should hold no tensors.
Value::Ptr unpickle(ByteSource& source, const std::string& context, StorageTable* storages) {
    return Unpickler(source, context, storages).run();
}

// Throws unless every element the tensor addresses lies inside a storage of storage_numel
// elements. Sizes, strides and offset are checked here too, since callers besides rebuild_tensor()
// can pass a record of their own.
void check_tensor_extent(const TensorRecord& tensor, int64_t storage_numel, const std::string& context) {
    const std::string where = context + ": tensor on storage '" + tensor.storage_key + "'";
    if (tensor.sizes.size() != tensor.strides.size()) {
        throw Error(TIMBRE_ERROR_FORMAT, where + " has " + std::to_string(tensor.sizes.size()) + " sizes but " +
                              std::to_string(tensor.strides.size()) + " strides");
    }
    if (tensor.storage_offset < 0) {
        throw Error(TIMBRE_ERROR_FORMAT, where + " has negative offset " + std::to_string(tensor.storage_offset));
    }
    bool empty = false;
    for (size_t d = 0; d < tensor.sizes.size(); ++d) {
        if (tensor.sizes[d] < 0 || tensor.strides[d] < 0) {
            throw Error(TIMBRE_ERROR_FORMAT, where + " has negative size or stride in dimension " + std::to_string(d));
        }
        empty = empty || tensor.sizes[d] == 0;
    }
    if (empty) {
        // A tensor without elements reads nothing, so it may start exactly at the end of the
        // storage but not beyond it.
        if (tensor.storage_offset > storage_numel) {
            throw Error(TIMBRE_ERROR_FORMAT, where + " starts at element " + std::to_string(tensor.storage_offset) +
                                  " past the storage's " + std::to_string(storage_numel));
        }
        return;
    }
    // Furthest element = offset + sum((size - 1) * stride), without overflow.
    int64_t furthest = tensor.storage_offset;
    bool overflow = false;
    for (size_t d = 0; d < tensor.sizes.size() && !overflow; ++d) {
        int64_t step = 0;
        // Sizes are at least 1 here, so each step is zero or positive and furthest only grows.
        // Sizes (2, 3) with strides (3, 1) at offset 4 reach 4 + 3 + 2 = 9, which needs a storage
        // of at least 10. A tensor with no dimensions stays at its offset.
        overflow = __builtin_mul_overflow(tensor.sizes[d] - 1, tensor.strides[d], &step) ||
                   __builtin_add_overflow(furthest, step, &furthest);
    }
    if (overflow || furthest >= storage_numel) {
        throw Error(TIMBRE_ERROR_FORMAT, where + " reaches " +
                              (overflow ? std::string("beyond 2^63") : "element " + std::to_string(furthest)) +
                              " but the storage holds " + std::to_string(storage_numel) + " elements");
    }
    // Elements repeated through zero strides would let a small file ask for a
    // huge destination.
    if (tensor.numel() > storage_numel) {
        // A size of 1000 with stride 0 on a storage of one element passes the reach test above,
        // because furthest stays at the offset, and is refused here.
        throw Error(TIMBRE_ERROR_FORMAT, where + " has " + std::to_string(tensor.numel()) +
                              " elements, more than the storage's " + std::to_string(storage_numel));
    }
}

// Looks up the element type by full class name. On false, dtype is left unset, and
// persistent_load() keeps the value opaque. Untyped storage maps to Byte, so its elements are
// single bytes.
bool storage_class_dtype(const std::string& class_name, c10::ScalarType& dtype) {
    static const std::unordered_map<std::string, c10::ScalarType> kinds = {
        {"torch.FloatStorage", c10::ScalarType::Float},
        {"torch.DoubleStorage", c10::ScalarType::Double},
        {"torch.HalfStorage", c10::ScalarType::Half},
        {"torch.BFloat16Storage", c10::ScalarType::BFloat16},
        {"torch.LongStorage", c10::ScalarType::Long},
        {"torch.IntStorage", c10::ScalarType::Int},
        {"torch.ShortStorage", c10::ScalarType::Short},
        {"torch.CharStorage", c10::ScalarType::Char},
        {"torch.ByteStorage", c10::ScalarType::Byte},
        {"torch.BoolStorage", c10::ScalarType::Bool},
        {"torch.UntypedStorage", c10::ScalarType::Byte},
    };
    auto it = kinds.find(class_name);
    if (it == kinds.end()) {
        return false;
    }
    dtype = it->second;
    return true;
}

} // namespace timbre::checkpoint
