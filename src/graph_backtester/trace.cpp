// Execution trace: construction, the indented JSON writer, the reader, and the trade analysis.
#include "graph_backtester/trace.hpp"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cmath>
#include <numeric>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "json/reader.hpp"
#include "json/record_reader.hpp"
#include "json/writer.hpp"

namespace zentho::graph_backtester {

namespace {

// The order must follow NodeKind: node_kind_name indexes this array by the enum value, and
// read_kind_tag returns an index that read_kind_by_index and read_node dispatch on case by case.
constexpr std::array<std::string_view, node_kind_count> kind_names = {"Entry",   "Exit",    "Signal",
                                                                      "Feature", "Pattern", "Metric"};
// The order must follow TraceExitReason, since read_reason casts the found index to the enum and
// trace_exit_reason_name indexes by it.
constexpr std::array<std::string_view, 5> reason_names = {"TakeProfit", "StopLoss", "StrategyExit", "EndOfData",
                                                          "MaxHoldTime"};

// Work units of a node for the polls of the JSON forms: Signal and Pattern nodes list any number of
// features, a unit each.
uint64_t node_work(const Node& node) noexcept {
    // For example, a Signal node with three features counts 4 + 3 = 7 units.
    if (const auto* signal = node.get_if<Node::Signal>()) return 4 + signal->features.size();
    if (const auto* pattern = node.get_if<Node::Pattern>()) return 4 + pattern->features.size();
    return 4;
}

// ---------------------------------------------------------------- writing

void write_text_member(json::Writer& w, std::string_view key, std::string_view text) { w.key(key), w.string(text); }
void write_time(json::Writer& w, int64_t time) { w.key("time"), w.i64(time); }

// Keys are written in the same order as the Entry field table below. A missing signal_id is
// written as null rather than left out.
void write_fields(json::Writer& w, const Node::Entry& n) {
    write_text_member(w, "id", n.id);
    write_time(w, n.time);
    w.member("price", n.price);
    w.member("quantity", n.quantity);
    w.key("direction"), w.i64(n.direction);
    w.key("signal_id");
    n.signal_id ? w.string(*n.signal_id) : w.null();
}

void write_fields(json::Writer& w, const Node::Exit& n) {
    write_text_member(w, "id", n.id);
    write_time(w, n.time);
    w.member("price", n.price);
    w.member("pnl", n.pnl);
    // The reason is written by name from reason_names, the same table read_reason looks names up
    // in.
    write_text_member(w, "reason", trace_exit_reason_name(n.reason));
    write_text_member(w, "entry_id", n.entry_id);
}

void write_fields(json::Writer& w, const Node::Signal& n) {
    write_text_member(w, "id", n.id);
    write_text_member(w, "name", n.name);
    w.member("strength", n.strength);
    write_time(w, n.time);
    w.key("features");
    w.begin_object();
    // Features are written as an object in their stored order. If two entries shared a name,
    // reading would keep only the later one.
    for (const auto& [name, value] : n.features) w.member(name, value);
    w.end_object();
}

void write_fields(json::Writer& w, const Node::Feature& n) {
    write_text_member(w, "id", n.id);
    write_text_member(w, "name", n.name);
    w.member("value", n.value);
    write_time(w, n.time);
}

void write_fields(json::Writer& w, const Node::Pattern& n) {
    write_text_member(w, "id", n.id);
    write_text_member(w, "label", n.label);
    w.member("confidence", n.confidence);
    write_time(w, n.time);
    w.key("features");
    w.begin_array();
    for (const std::string& feature : n.features) w.string(feature);
    w.end_array();
}

void write_fields(json::Writer& w, const Node::Metric& n) {
    write_text_member(w, "id", n.id);
    write_text_member(w, "name", n.name);
    w.member("value", n.value);
    write_time(w, n.time);
    write_text_member(w, "context", n.context);
}

// Writes "type" first, which lets read_node take its single-pass path.
void write_node(json::Writer& w, const Node& node) {
    w.begin_object();
    write_text_member(w, "type", node_kind_name(node.kind()));
    // std::visit selects the write_fields overload for the alternative the node holds.
    std::visit([&](const auto& kind) { write_fields(w, kind); }, node.value);
    w.end_object();
}

void write_edge(json::Writer& w, const Edge& edge) {
    w.begin_object();
    write_text_member(w, "from", edge.from);
    write_text_member(w, "to", edge.to);
    w.key("label");
    edge.label ? w.string(*edge.label) : w.null();
    w.key("weight");
    w.optional_f64(edge.weight);  // a non-finite weight becomes null as well
    w.end_object();
}

// ---------------------------------------------------------------- reading

using json::RecordField;
using json::Reader;

// A null in a float field reads as NaN instead of failing.
double read_float(Reader& r) { return json::read_f64(r, json::NullNumber::AsNaN); }

TraceExitReason read_reason(Reader& r) { return static_cast<TraceExitReason>(json::read_variant(r, reason_names)); }

// Later values of a repeated name replace earlier ones; the survivors keep their text order.
void keep_last_of_each_name(FeatureValues& values) {
    // Fewer than two entries cannot hold a repeated name.
    if (values.size() < 2) return;
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A stable sort of indices by name keeps equal names in text order, so the last index in each
    // run of equal names is the latest value.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return values[a].first < values[b].first; });
    std::vector<bool> dropped(values.size(), false);
    bool any = false;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // Drops every entry whose sorted successor has the same name. For example, [a=1, b=2, a=3]
        // sorts to indices [0, 2, 1], index 0 is dropped, and the result is [b=2, a=3].
        if (values[order[i]].first == values[order[i + 1]].first) dropped[order[i]] = true, any = true;
    }
    // Without duplicates the vector is left untouched.
    if (!any) return;
    std::size_t kept = 0;
    // Compacts in place, keeping the survivors in their original order.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!dropped[i]) values[kept++] = std::move(values[i]);
    }
    values.resize(kept);
}

// Field tables and readers of each node kind, in the kind's field order.
template <class Kind>
struct KindLayout;

template <>
struct KindLayout<Node::Entry> {
    // This text names the expected shape in this reader's error messages.
    static constexpr std::string_view expected = "struct variant Node::Entry";
    // Fields with no second member are required. The index order doubles as the array-form element
    // order and as the case numbers in read.
    static constexpr std::array<RecordField, 6> fields = {
        {{"id"}, {"time"}, {"price"}, {"quantity"}, {"direction"}, {"signal_id", true}}};
    static void read(Node::Entry& n, std::size_t field, Reader& r) {
        switch (field) {
            case 0: n.id = json::read_string(r); break;
            case 1: n.time = json::read_i64(r); break;
            case 2: n.price = read_float(r); break;
            case 3: n.quantity = read_float(r); break;
            case 4: n.direction = json::read_i32(r); break;
            default: n.signal_id = json::read_optional_string(r); break;
        }
    }
};

template <>
struct KindLayout<Node::Exit> {
    static constexpr std::string_view expected = "struct variant Node::Exit";
    static constexpr std::array<RecordField, 6> fields = {
        {{"id"}, {"time"}, {"price"}, {"pnl"}, {"reason"}, {"entry_id"}}};
    static void read(Node::Exit& n, std::size_t field, Reader& r) {
        switch (field) {
            case 0: n.id = json::read_string(r); break;
            case 1: n.time = json::read_i64(r); break;
            case 2: n.price = read_float(r); break;
            case 3: n.pnl = read_float(r); break;
            case 4: n.reason = read_reason(r); break;
            default: n.entry_id = json::read_string(r); break;
        }
    }
};

template <>
struct KindLayout<Node::Signal> {
    static constexpr std::string_view expected = "struct variant Node::Signal";
    static constexpr std::array<RecordField, 5> fields = {{{"id"}, {"name"}, {"strength"}, {"time"}, {"features"}}};
    static void read(Node::Signal& n, std::size_t field, Reader& r) {
        switch (field) {
            case 0: n.id = json::read_string(r); break;
            case 1: n.name = json::read_string(r); break;
            case 2: n.strength = read_float(r); break;
            case 3: n.time = json::read_i64(r); break;
            default:
                // Cleared first so that the field replaces any existing features rather than
                // adding to them.
                n.features.clear();
                json::read_map(r, [&](std::string_view key) {
                    std::string name(key);
                    const double value = read_float(r);
                    n.features.emplace_back(std::move(name), value);
                });
                // Duplicate keys in the map collapse to their last value.
                keep_last_of_each_name(n.features);
                break;
        }
    }
};

template <>
struct KindLayout<Node::Feature> {
    static constexpr std::string_view expected = "struct variant Node::Feature";
    static constexpr std::array<RecordField, 4> fields = {{{"id"}, {"name"}, {"value"}, {"time"}}};
    static void read(Node::Feature& n, std::size_t field, Reader& r) {
        switch (field) {
            case 0: n.id = json::read_string(r); break;
            case 1: n.name = json::read_string(r); break;
            case 2: n.value = read_float(r); break;
            default: n.time = json::read_i64(r); break;
        }
    }
};

template <>
struct KindLayout<Node::Pattern> {
    static constexpr std::string_view expected = "struct variant Node::Pattern";
    static constexpr std::array<RecordField, 5> fields = {{{"id"}, {"label"}, {"confidence"}, {"time"}, {"features"}}};
    static void read(Node::Pattern& n, std::size_t field, Reader& r) {
        switch (field) {
            case 0: n.id = json::read_string(r); break;
            case 1: n.label = json::read_string(r); break;
            case 2: n.confidence = read_float(r); break;
            case 3: n.time = json::read_i64(r); break;
            default:
                n.features.clear();
                // Strings are kept in list order, and duplicates are kept.
                json::read_list(r, [&] { n.features.push_back(json::read_string(r)); });
                break;
        }
    }
};

template <>
struct KindLayout<Node::Metric> {
    static constexpr std::string_view expected = "struct variant Node::Metric";
    static constexpr std::array<RecordField, 5> fields = {{{"id"}, {"name"}, {"value"}, {"time"}, {"context"}}};
    static void read(Node::Metric& n, std::size_t field, Reader& r) {
        switch (field) {
            case 0: n.id = json::read_string(r); break;
            case 1: n.name = json::read_string(r); break;
            case 2: n.value = read_float(r); break;
            case 3: n.time = json::read_i64(r); break;
            default: n.context = json::read_string(r); break;
        }
    }
};

constexpr std::string_view node_expected = "internally tagged enum Node";

// The kind named by a tag string where the reader stands.
std::size_t read_kind_tag(Reader& r) {
    // Anything but a JSON string fails as an invalid type.
    if (r.peek() != '"') r.fail_invalid_type("variant identifier");
    std::string scratch;
    const std::string_view name = r.read_string(scratch);
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (kind_names[i] == name) return i;
    }
    // Reports the unknown name together with the list of known kind names.
    json::fail_unknown_variant(r, name, kind_names);
}

// Object form, second pass: the kind's fields among the members ("type" is skipped as unknown).
template <class Kind>
Node read_kind_object(Reader& r) {
    using Layout = KindLayout<Kind>;
    Kind kind;
    json::read_record(r, Layout::expected, Layout::fields, [&](std::size_t field) { Layout::read(kind, field, r); });
    return Node(std::move(kind));
}

// Object form whose first member was the tag: the remaining members in the same pass.
template <class Kind>
Node read_kind_members(Reader& r, bool& first) {
    using Layout = KindLayout<Kind>;
    Kind kind;
    // Bit i is set once field i has been read. One 64-bit word covers these tables, which hold at
    // most six fields.
    uint64_t given = 0;
    std::string scratch;
    while (r.next_key(first)) {
        const std::string_view key = r.read_string(scratch);
        // The tag was already consumed as the first member, so a second "type" is a duplicate.
        if (key == "type") json::fail_duplicate_field(r, "type");
        std::size_t index = 0;
        while (index < Layout::fields.size() && Layout::fields[index].name != key) ++index;
        // A repeated field fails before its colon is read, so the error stands at the key.
        if (index < Layout::fields.size() && (given & (uint64_t{1} << index))) {
            json::fail_duplicate_field(r, Layout::fields[index].name);
        }
        r.colon();
        // Unknown keys are skipped with their values.
        if (index == Layout::fields.size()) {
            r.skip_value();
            continue;
        }
        given |= uint64_t{1} << index;
        Layout::read(kind, index, r);
    }
    r.end_object();
    // Only optional fields may be missing. For example, an Entry without signal_id reads, but one
    // without price fails with "missing field `price`".
    for (std::size_t i = 0; i < Layout::fields.size(); ++i) {
        if (!(given & (uint64_t{1} << i)) && !Layout::fields[i].optional) {
            throw r.error("missing field `" + std::string(Layout::fields[i].name) + "`");
        }
    }
    return Node(std::move(kind));
}

// Array form after the tag element: every field in order.
template <class Kind>
Node read_kind_elements(Reader& r, bool& first) {
    using Layout = KindLayout<Kind>;
    // The expected-length text is built only when an error needs it.
    const auto with_length = [] {
        return std::string(Layout::expected) + " with " + std::to_string(Layout::fields.size()) + " elements";
    };
    Kind kind;
    for (std::size_t i = 0; i < Layout::fields.size(); ++i) {
        // Too few elements fail with the number of fields read so far, not counting the tag. For
        // example, a Feature array with no time fails with 3 against 4.
        if (!r.next_element(first)) json::fail_invalid_length(r, i, with_length());
        Layout::read(kind, i, r);
    }
    // Extra elements are skipped one by one so the error can report the full count.
    if (r.next_element(first)) {
        std::size_t count = Layout::fields.size();
        do {
            r.skip_value();
            ++count;
        } while (r.next_element(first));
        json::fail_invalid_length(r, count, with_length());
    }
    return Node(std::move(kind));
}

template <class Kind>
Node read_kind(Reader& r, bool array_form, bool& first) {
    // The object form ignores `first`, because read_kind_object reads the whole object from its
    // start.
    return array_form ? read_kind_elements<Kind>(r, first) : read_kind_object<Kind>(r);
}

Node read_kind_by_index(std::size_t index, Reader& r, bool array_form, bool& first) {
    switch (index) {
        case 0: return read_kind<Node::Entry>(r, array_form, first);
        case 1: return read_kind<Node::Exit>(r, array_form, first);
        case 2: return read_kind<Node::Signal>(r, array_form, first);
        case 3: return read_kind<Node::Feature>(r, array_form, first);
        case 4: return read_kind<Node::Pattern>(r, array_form, first);
        default: return read_kind<Node::Metric>(r, array_form, first);
    }
}

// A node: an object whose "type" member may stand anywhere, or an array [kind, fields...].
Node read_node(Reader& r) {
    // A negative peek means the text ended.
    const int c = r.peek();
    if (c < 0) throw r.peek_error("EOF while parsing a value");
    if (c == '[') {
        r.enter_array();
        bool first = true;
        // An empty array fails with length 0.
        if (!r.next_element(first)) json::fail_invalid_length(r, 0, node_expected);
        const std::size_t index = read_kind_tag(r);
        Node node = read_kind_by_index(index, r, true, first);
        r.end_array();
        return node;
    }
    if (c != '{') r.fail_invalid_type(node_expected);

    // The writer puts the tag first: then one pass reads the node.
    const Reader::Mark start = r.mark();
    r.enter_object();
    std::string scratch;
    bool first = true;
    // Reading the first key consumes it. When that key is not "type", or the object is empty,
    // control falls through to the rewind below.
    if (r.next_key(first) && r.read_string(scratch) == "type") {
        r.colon();
        switch (read_kind_tag(r)) {
            case 0: return read_kind_members<Node::Entry>(r, first);
            case 1: return read_kind_members<Node::Exit>(r, first);
            case 2: return read_kind_members<Node::Signal>(r, first);
            case 3: return read_kind_members<Node::Feature>(r, first);
            case 4: return read_kind_members<Node::Pattern>(r, first);
            default: return read_kind_members<Node::Metric>(r, first);
        }
    }

    // Otherwise a first pass finds the tag, checking the syntax of every other member on the way,
    // and a second reads the fields.
    r.rewind(start);
    r.enter_object();
    std::optional<std::size_t> index;
    for (first = true; r.next_key(first);) {
        const bool is_tag = r.read_string(scratch) == "type";
        // A second "type" fails as a duplicate.
        if (is_tag && index) json::fail_duplicate_field(r, "type");
        r.colon();
        if (is_tag) {
            // The tag is validated in this pass, so an unknown kind fails before any field is
            // read.
            index = read_kind_tag(r);
        } else {
            r.skip_value();
        }
    }
    r.end_object();
    // An object with no tag fails here, including an empty object.
    if (!index) throw r.error("missing field `type`");
    // Returns to the opening brace so read_kind_object can read the whole object again, skipping
    // "type" as an unknown member.
    r.rewind(start);
    bool unused = true;
    return read_kind_by_index(*index, r, false, unused);
}

Edge read_edge(Reader& r) {
    // Only label and weight may be absent.
    static constexpr std::array<RecordField, 4> fields = {{{"from"}, {"to"}, {"label", true}, {"weight", true}}};
    Edge edge;
    json::read_record(r, "struct Edge", fields, [&](std::size_t field) {
        switch (field) {
            case 0: edge.from = json::read_string(r); break;
            case 1: edge.to = json::read_string(r); break;
            case 2: edge.label = json::read_optional_string(r); break;
            default: edge.weight = json::read_optional_f64(r); break;
        }
    });
    return edge;
}

// Ticks the interrupt per element with the same weights to_json uses: node_work for nodes, 4 for
// each edge and each metadata entry.
GraphExecutionTrace read_trace(Reader& r, Interrupt& interrupt) {
    static constexpr std::array<RecordField, 4> fields = {{{"nodes"}, {"edges"}, {"metadata"}, {"created_at"}}};
    GraphExecutionTrace trace;
    json::read_record(r, "struct GraphExecutionTrace", fields, [&](std::size_t field) {
        switch (field) {
            case 0:
                trace.nodes.clear();
                // The writer spends at least 90 bytes on a node; a compact text may need a regrowth.
                trace.nodes.reserve(r.text().size() / 96);
                json::read_list(r, [&] {
                    trace.nodes.push_back(read_node(r));
                    interrupt.tick(node_work(trace.nodes.back()));
                });
                break;
            case 1:
                trace.edges.clear();
                json::read_list(r, [&] {
                    trace.edges.push_back(read_edge(r));
                    interrupt.tick(4);
                });
                break;
            case 2:
                trace.metadata.clear();
                json::read_map(r, [&](std::string_view key) {
                    std::string name(key);
                    // A repeated metadata key overwrites the earlier value.
                    trace.metadata[std::move(name)] = json::read_string(r);
                    interrupt.tick(4);
                });
                break;
            default: trace.created_at = json::read_i64(r); break;
        }
    });
    return trace;
}

}  // namespace

std::string_view trace_exit_reason_name(TraceExitReason reason) noexcept {
    const auto index = static_cast<std::size_t>(reason);
    // Values outside the table give "Unknown".
    return index < reason_names.size() ? reason_names[index] : std::string_view("Unknown");
}

std::string_view node_kind_name(NodeKind kind) noexcept { return kind_names[static_cast<std::size_t>(kind)]; }

const std::string& Node::id() const noexcept {
    // Every node alternative has an `id` member, so one generic lambda serves all of them.
    return std::visit([](const auto& kind) -> const std::string& { return kind.id; }, value);
}

GraphExecutionTrace GraphExecutionTrace::new_trace() {
    GraphExecutionTrace trace;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Whole seconds since the epoch, rounded down.
    trace.created_at = std::chrono::floor<std::chrono::seconds>(now).count();
    return trace;
}

std::string GraphExecutionTrace::to_json(Interrupt& interrupt) const {
    std::string out;
    // Most nodes of a run are features and snapshots of 130 to 200 bytes each.
    out.reserve(64 + nodes.size() * 160 + edges.size() * 120);
    // The indented layout is what the reserve estimate above assumes.
    json::Writer w(out, json::Writer::Layout::Indented);
    w.begin_object();
    w.key("nodes");
    w.begin_array();
    for (const Node& node : nodes) {
        write_node(w, node);
        interrupt.tick(node_work(node));
    }
    w.end_array();
    w.key("edges");
    w.begin_array();
    for (const Edge& edge : edges) {
        write_edge(w, edge);
        interrupt.tick(4);
    }
    w.end_array();
    w.key("metadata");
    w.begin_object();
    for (const auto& [key, value] : metadata) {
        w.member(key, std::string_view(value));
        interrupt.tick(4);
    }
    w.end_object();
    w.member("created_at", created_at);
    w.end_object();
    return out;
}

GraphExecutionTrace GraphExecutionTrace::from_json(std::string_view text, Interrupt& interrupt) {
    return json::read_document(text, [&](Reader& r) { return read_trace(r, interrupt); });
}

std::vector<std::pair<std::size_t, std::size_t>> GraphExecutionTrace::trade_indices(Interrupt& interrupt) const {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // One pass over the nodes finds the exits and keeps a 4-byte sketch of every id (its length and
    // first byte); the search for the ids the exits name then reads the sketches, not the nodes, and
    // looks up by hash only the few ids whose sketch matches one of them.
    const auto sketch = [](const std::string& id) -> uint32_t {
        // The length is capped at 0xFFFFFF so that shifting it left by 8 still fits in 32 bits.
        // For example, "e12" has length 3 and first byte 101, so its sketch is 3 × 256 + 101 =
        // 869.
        const uint32_t length = static_cast<uint32_t>(std::min<std::size_t>(id.size(), 0xFFFFFF));
        // An empty id sketches to 0.
        return length << 8 | (id.empty() ? 0u : static_cast<unsigned char>(id[0]));
    };
    std::vector<std::size_t> exits;
    std::vector<uint32_t> sketches(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        sketches[i] = sketch(nodes[i].id());
        if (nodes[i].kind() == NodeKind::Exit) exits.push_back(i);
        interrupt.tick();
    }
    // Without exits there are no pairs, and the lookup tables are never built.
    if (exits.empty()) return {};

    std::unordered_map<std::string_view, std::size_t> first_of;
    // Sketches below 65536 come exactly from ids shorter than 256 bytes, which can be indexed into
    // the bitset directly.
    std::bitset<1 << 16> short_sketches;           // ids shorter than 256 bytes
    std::unordered_set<uint32_t> long_sketches;  // the others
    for (const std::size_t i : exits) {
        const std::string& id = std::get<Node::Exit>(nodes[i].value).entry_id;
        // One entry per distinct entry_id. Exits naming the same entry share that entry.
        first_of.emplace(id, none);
        const uint32_t s = sketch(id);
        s < short_sketches.size() ? void(short_sketches.set(s)) : void(long_sketches.insert(s));
    }
    const auto is_wanted = [&](uint32_t s) {
        return s < short_sketches.size() ? short_sketches.test(s) : long_sketches.contains(s);
    };
    // Counts distinct wanted ids, so the scan stops once every one has been found.
    std::size_t unresolved = first_of.size();
    for (std::size_t i = 0; i < nodes.size() && unresolved > 0; ++i) {
        interrupt.tick();
        // A mismatched sketch cannot belong to a wanted id. A matching sketch may still be a false
        // hit, which the hash lookup settles.
        if (!is_wanted(sketches[i])) continue;
        const auto found = first_of.find(nodes[i].id());
        // Only the first node carrying an id is recorded, and later nodes with the same id are
        // ignored.
        if (found != first_of.end() && found->second == none) found->second = i, --unresolved;
    }

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    pairs.reserve(exits.size());
    for (const std::size_t exit : exits) {
        // find always succeeds here, because every exit's entry_id was inserted above.
        const std::size_t entry = first_of.find(std::get<Node::Exit>(nodes[exit].value).entry_id)->second;
        // A pair is kept only if the first node with that id is an Entry. If that node is a
        // Feature, for example, the exit is dropped even when a later Entry shares the id. Pairs
        // come out in exit order.
        if (entry != none && nodes[entry].kind() == NodeKind::Entry) pairs.emplace_back(entry, exit);
    }
    return pairs;
}

std::vector<TradePair> GraphExecutionTrace::trade_pairs() const {
    std::vector<TradePair> pairs;
    const auto indices = trade_indices();
    pairs.reserve(indices.size());
    for (const auto& [entry, exit] : indices) {
        pairs.emplace_back(std::get<Node::Entry>(nodes[entry].value), std::get<Node::Exit>(nodes[exit].value));
    }
    return pairs;
}

TradeMetrics GraphExecutionTrace::metrics() const {
    std::vector<double> pnls;
    // Only paired exits contribute a pnl, so exits without a matching entry are left out of the
    // metrics.
    for (const auto& [entry, exit] : trade_indices()) pnls.push_back(std::get<Node::Exit>(nodes[exit].value).pnl);
    return trade_metrics(pnls);
}

NodeCounts GraphExecutionTrace::node_counts() const noexcept {
    NodeCounts counts{};
    // Each node adds one to the count at its kind's enum index.
    for (const Node& node : nodes) ++counts[static_cast<std::size_t>(node.kind())];
    return counts;
}

TradeMetrics trade_metrics(const std::vector<double>& pnls) {
    // An empty list gives no metrics at all rather than a list of zeros.
    if (pnls.empty()) return {};
    double winning = 0, losing = 0, total = 0, gains = 0, losses = 0;
    for (const double pnl : pnls) {
        total += pnl;
        // A pnl of exactly 0 is neither a win nor a loss, but it still counts in total_trades and
        // win_rate's denominator.
        if (pnl > 0) winning += 1, gains += pnl;
        if (pnl < 0) losing += 1, losses += pnl;
    }
    const auto n = static_cast<double>(pnls.size());
    // Example: for pnls [10, -5, 0, 20], total_trades is 4, win_rate is 0.5, avg_win is 15,
    // avg_loss is -5 and profit_factor is 3.
    const double avg_win = winning > 0 ? gains / winning : 0.0;
    const double avg_loss = losing > 0 ? losses / losing : 0.0;
    TradeMetrics metrics = {
        {"total_trades", n},          {"winning_trades", winning}, {"losing_trades", losing},
        {"win_rate", winning / n},    {"total_pnl", total},        {"avg_win", avg_win},
        {"avg_loss", avg_loss},
    };
    // profit_factor appears only when a losing trade exists. It is the average win divided by the
    // magnitude of the average loss, not gross gains over gross losses.
    if (avg_loss != 0.0) metrics.emplace_back("profit_factor", avg_win / std::abs(avg_loss));
    return metrics;
}

}  // namespace zentho::graph_backtester
