/*
 * Writes a whole document record as indented JSON, either to an std::ostream or into a string.
 * Both entry points run the same emitter, a set of write overloads that call one another by the
 * type of each field down to numbers and strings, which go to a rapidjson writer. For a stream,
 * the writer puts its characters into a buffer that is handed on in large pieces and flushed when
 * the outermost object closes. The member names and the shapes of optionals, variants and maps
 * have to agree with the readers in record_reading.hpp, or a saved document will not load as it
 * was.
 */
#include "osr/format/record_writers.hpp"

#include "osr/util/json.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

namespace osr::format {

namespace {

// A rapidjson output stream that hands its bytes to an std::ostream in
// large pieces. The writer reserves room for a whole escaped string (six
// bytes a character at worst) before it puts the bytes unchecked, so the
// buffer grows to any reservation larger than a chunk.
class chunked_ostream
{
public:
    using Ch = char;

    // Holds a reference to the stream, which must outlive this object. The buffer starts
    // uninitialised, as only bytes below pos_ are ever written out.
    explicit chunked_ostream(std::ostream& out) : out_{out}, buffer_{new char[chunk]} {}

    void Put(Ch c)
    {
        // Emptied only when a character finds the buffer full, so after each Put pos_ lies between
        // 1 and capacity_.
        if (pos_ == capacity_) {
            drain();
        }
        buffer_[pos_++] = c;
    }
    void reserve(std::size_t n)
    {
        // After this call n bytes fit in one piece from pos_ on. put_unchecked depends on it: it
        // compares nothing and would run past the end without a large enough reservation.
        if (capacity_ - pos_ < n) {
            make_room(n);
        }
    }
    void put_unchecked(Ch c) { buffer_[pos_++] = c; }
    void Flush()
    {
        // The buffered bytes must reach out_ before it is flushed, or they would stay behind in
        // this object.
        drain();
        out_.flush();
    }

    // Unused by the writer, required by the stream concept.
    Ch Peek() const { return '\0'; }
    Ch Take() { return '\0'; }
    std::size_t Tell() const { return 0; }
    Ch* PutBegin() { return nullptr; }
    std::size_t PutEnd(Ch*) { return 0; }

private:
    static constexpr std::size_t chunk = 1 << 16;

    [[gnu::noinline]] void drain()
    {
        // A write error shows in the state of the stream and is not checked here. The buffer
        // counts as empty either way.
        out_.write(buffer_.get(), static_cast<std::streamsize>(pos_));
        pos_ = 0;
    }

    [[gnu::noinline]] void make_room(std::size_t n)
    {
        // Draining first means that nothing has to be copied if the buffer is replaced. rapidjson
        // reserves 2 + 6 * length bytes for a string: with 60000 of 65536 bytes used, 1000
        // characters need 6002 and a drain is enough, while 20000 need 120002 and get a new
        // buffer, which is then kept.
        drain();
        if (n > capacity_) {
            buffer_.reset(new char[n]);
            capacity_ = n;
        }
    }

    std::ostream& out_;
    std::unique_ptr<char[]> buffer_;
    // Must equal the size allocated in the constructor, and changes only together with buffer_ in
    // make_room.
    std::size_t capacity_ = chunk;
    std::size_t pos_ = 0;
};

// Found by argument lookup in place of rapidjson's checked defaults.
inline void PutReserve(chunked_ostream& s, std::size_t n)
{
    // rapidjson's generic PutReserve does nothing and its PutUnsafe calls Put. The two overloads
    // belong together: the unchecked one without this reservation would write beyond the buffer.
    s.reserve(n);
}
inline void PutUnsafe(chunked_ostream& s, char c)
{
    s.put_unchecked(c);
}

// Writes the records with the layout and number forms of cereal's JSON
// output archive: four-space indentation, shortest round-trip doubles,
// floats widened to double, NaN and Infinity as words.
template <class Stream> class emitter
{
public:
    explicit emitter(Stream& out) : w_{out}
    {
        w_.SetIndent(' ', 4);
        // rapidjson drops decimals beyond this many places. At 324, its default, not even the
        // smallest double is cut.
        w_.SetMaxDecimalPlaces(324);
    }

    template <class T> void member(const char* name, const T& value)
    {
        // The overload of write is chosen by the field's type. Inside a class the order of the
        // overloads does not matter, unlike that of the read_members functions in the reader.
        w_.Key(name);
        write(value);
    }

    template <class F> void object(F&& members)
    {
        w_.StartObject();
        members();
        w_.EndObject();
    }

    // The length is passed along, so a NUL byte within the text is escaped and does not end the
    // string.
    void write(const std::string& s) { w_.String(s.data(), static_cast<unsigned>(s.size())); }
    // A char pointer passed to write would end up here, because pointer to bool is a built-in
    // conversion and beats the one to std::string. Text must therefore arrive as std::string, as
    // in the overloads for enumerations.
    void write(bool b) { w_.Bool(b); }
    void write(std::int32_t i) { w_.Int(i); }
    void write(std::int64_t i) { w_.Int64(i); }
    void write(std::uint64_t i) { w_.Uint64(i); }
    void write(double d) { w_.Double(d); }
    // The digits are those of the widened double, so 0.1f appears as 0.10000000149011612.
    // Narrowing that number gives the same float again.
    void write(float f) { w_.Double(static_cast<double>(f)); }
    template <class Tag> void write(const uuid_for<Tag>& id)
    {
        // Exactly 36 characters without a terminator, which is why the length is given explicitly.
        char text[36];
        util::detail::uuid_words_to_chars(id.w0, id.w1, text);
        w_.String(text, 36);
    }
    void write(const util::random_engine& e) { write(static_cast<std::string>(e)); }
    void write(const version& v) { write(to_string(v)); }
    void write(const seconds_t& d)
    {
        object([&] { member("count", d.count()); });
    }
    void write(const placeholder&)
    {
        object([] {});
    }
    void write(v3::follow_mode m) { write(std::string(util::enum_to_name(m))); }
    void write(v7::region_edit_mode m) { write(std::string(util::enum_to_name(m))); }
    template <class T> void write(const std::optional<T>& o)
    {
        // An empty optional becomes {"nullopt": true} with no data member, and 2.5 becomes
        // {"nullopt": false, "data": 2.5}. read tests nullopt before it asks for data.
        object([&] {
            member("nullopt", !o.has_value());
            if (o) {
                member("data", *o);
            }
        });
    }
    template <class A, class B> void write(const std::pair<A, B>& p)
    {
        object([&] {
            member("first", p.first);
            member("second", p.second);
        });
    }
    template <class... T> void write(const std::variant<T...>& v)
    {
        object([&] {
            // The position in the variant is what identifies the alternative in the file.
            // Reordering the alternatives, or inserting one before the end, would change the
            // meaning of documents already saved.
            member("index", static_cast<std::int32_t>(v.index()));
            w_.Key("data");
            std::visit([&](const auto& alt) { write(alt); }, v);
        });
    }
    template <class T> void write(const persist::flex_vector<T>& list) { elements(list); }
    template <class T, class H, class E> void write(const persist::set<T, H, E>& set)
    {
        elements(set);
    }
    template <class T, class K, class H, class E> void write(const persist::table<T, K, H, E>& t)
    {
        // Written as a plain array of records without separate keys, since load_table computes the
        // key from each record again.
        elements(t);
    }
    template <class K, class V, class H, class E> void write(const persist::map<K, V, H, E>& map)
    {
        // An array of key and value objects and not a JSON object, whose names could only be
        // strings, while keys here can also be ids or pairs.
        w_.StartArray();
        for (const auto& entry : map) {
            object([&] {
                member("key", entry.first);
                member("value", entry.second);
            });
        }
        w_.EndArray();
    }

    void write(const arrangement_meta& m)
    {
        // In this and the following records the order of the calls is the order in the file, and a
        // field that is not listed is lost on saving. A new field needs a line here and one in its
        // reader.
        object([&] {
            member("artist_name", m.artist_name);
            member("track_title", m.track_title);
        });
    }
    void write(const signature_record& s)
    {
        object([&] {
            member("beats_per_bar", s.beats_per_bar);
            member("beat_unit", s.beat_unit);
        });
    }
    void write(const v8::track& t)
    {
        object([&] {
            member("id", t.id);
            member("name", t.name);
            member("gain", t.gain);
            member("panning", t.panning);
            member("audio_outputs", t.audio_outputs);
            member("audio_inputs", t.audio_inputs);
        });
    }
    void write(const v6::form& f)
    {
        object([&] {
            member("id", f.id);
            member("name", f.name);
            member("start_probabilities", f.start_probabilities);
            member("transition_probabilities", f.transition_probabilities);
        });
    }
    void write(const v7::region_group& g)
    {
        object([&] {
            member("use_pre_v7_semantics", g.use_pre_v7_semantics);
            member("value", g.value);
        });
    }
    void write(const v7::region& r)
    {
        object([&] {
            member("id", r.id);
            // Always goes out under this name, though the reader takes it in through
            // load_audio_id.
            member("audio_id", r.audio_id);
            member("probability", r.probability);
            member("group", r.group);
            member("start_time", r.start_time);
            member("duration_raw", r.duration_raw);
            member("buffer_start", r.buffer_start);
            member("fade_in_duration", r.fade_in_duration);
            member("fade_out_duration", r.fade_out_duration);
            member("linked_region_id", r.linked_region_id);
            member("gain", r.gain);
            member("mute", r.mute);
        });
    }
    void write(const v8::section& s)
    {
        object([&] {
            member("id", s.id);
            member("name", s.name);
            member("duration", s.duration);
            member("regions", s.regions);
            member("bpm", s.bpm);
            member("signature", s.signature);
        });
    }
    void write(const timeline_record& t)
    {
        object([&] { member("ids", t.ids); });
    }
    void write(const device_record& d)
    {
        object([&] { member("values", d.values); });
    }
    void write(const master_chain_record& c)
    {
        object([&] {
            member("equaliser", c.equaliser);
            member("limiter", c.limiter);
        });
    }
    void write(const arrangement_record& a)
    {
        // Includes the id and the master_chain, which read_arrangement_head does not read. A
        // reader built on that function has to add them.
        object([&] {
            member("id", a.id);
            member("generator", a.generator);
            member("meta", a.meta);
            member("bpm", a.bpm);
            member("signature", a.signature);
            member("master_gain", a.master_gain);
            member("master_panning", a.master_panning);
            member("audio_files", a.audio_files);
            member("tracks", a.tracks);
            member("forms", a.forms);
            member("sections", a.sections);
            member("audio_file_order", a.audio_file_order);
            member("track_order", a.track_order);
            member("section_order", a.section_order);
            member("form_order", a.form_order);
            member("timeline", a.timeline);
            member("current_form", a.current_form);
            member("master_chain", a.master_chain);
        });
    }
    void write(const editor_timeline_record& t)
    {
        object([&] {
            member("generator", t.generator);
            member("ids", t.ids);
            member("items", t.items);
            member("curr", t.curr);
            member("next", t.next);
            member("done", t.done);
            member("form", t.form);
            member("gesture", t.gesture);
        });
    }
    void write(const grid_division_record& g)
    {
        object([&] {
            member("div", g.div);
            member("tuplet", g.tuplet);
        });
    }
    void write(const view_record& v)
    {
        object([&] {
            // Written as a nested object of its own, with div and tuplet inside.
            member("grid_division", v.grid_division);
            member("offset_x", v.offset_x);
            member("offset_y", v.offset_y);
            member("pixels_per_s", v.pixels_per_s);
            member("track_height_em", v.track_height_em);
            member("follow", v.follow);
            member("edit_mode", v.edit_mode);
            member("last_snap", v.last_snap);
            member("waveform_zoom", v.waveform_zoom);
        });
    }
    void write(const player_record& p)
    {
        object([&] {
            member("start_time", p.start_time);
            member("loop_start_time", p.loop_start_time);
            member("loop_duration", p.loop_duration);
            member("loop_enabled", p.loop_enabled);
            member("dynamic", p.dynamic);
            member("expand", p.expand);
            member("solo", p.solo);
            member("mute", p.mute);
            member("repeat", p.repeat);
            member("selection_loop_enabled", p.selection_loop_enabled);
            member("premute", p.premute);
            member("repeat_on_end", p.repeat_on_end);
            member("random_form", p.random_form);
            member("certainty", p.certainty);
        });
    }
    void write(const time_pos_record& p)
    {
        object([&] {
            member("section_id", p.section_id);
            member("index", p.index);
            member("beats", p.beats);
        });
    }
    void write(const v8::cursor& c)
    {
        object([&] {
            member("tracks", c.tracks);
            member("time", c.time);
            member("track_anchor", c.track_anchor);
        });
    }
    void write(const v8::time_selection& t)
    {
        object([&] {
            member("tracks", t.tracks);
            member("start", t.start);
            member("end", t.end);
            member("time_anchor", t.time_anchor);
            member("track_anchor", t.track_anchor);
        });
    }
    void write(const v8::timeline_pick& p)
    {
        // The same nine names as in read_pick_members, which serves the older picks too, so a
        // change of name here affects the reading of those.
        object([&] {
            member("item_index", p.item_index);
            member("track_index", p.track_index);
            member("region_index", p.region_index);
            member("track_id", p.track_id);
            member("section_id", p.section_id);
            member("region_id", p.region_id);
            member("audio_id", p.audio_id);
            member("start", p.start);
            member("end", p.end);
        });
    }
    void write(const v8::region_selection& r)
    {
        object([&] { member("regions", r.regions); });
    }
    void write(const editor_record& e)
    {
        object([&] {
            member("timeline", e.timeline);
            member("view", e.view);
            member("player", e.player);
            member("selection", e.selection);
            member("clipboard", e.clipboard);
        });
    }
    void write(const document_record& d)
    {
        object([&] {
            // read_document takes the members in this order too, with the version first.
            member("version", d.version);
            member("arrangement", d.arrangement);
            member("editor", d.editor);
            member("saved_with_melvador_version", d.saved_with_melvador_version);
        });
    }

private:
    template <class C> void elements(const C& c)
    {
        // An empty container gives an empty array, so the member is still present. For a list,
        // load_list then leaves the default of the record in place.
        w_.StartArray();
        for (const auto& v : c) {
            write(v);
        }
        w_.EndArray();
    }

    // Without kWriteNanAndInfFlag the writer would refuse NaN and infinities and put nothing after
    // the key. The results of the calls are not looked at, so the broken output would go
    // unnoticed.
    rapidjson::PrettyWriter<Stream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                            rapidjson::kWriteNanAndInfFlag>
        w_;
};

} // namespace

void write_document_record(std::ostream& out, const document_record& record)
{
    chunked_ostream stream(out);
    emitter<chunked_ostream> e(stream);
    // No flush is needed here: rapidjson flushes its stream when the outermost object closes.
    // chunked_ostream has no destructor that drains it, so the last piece depends on that object
    // being completed.
    e.write(record);
}

std::string write_document_record(const document_record& record)
{
    rapidjson::StringBuffer buffer;
    emitter<rapidjson::StringBuffer> e(buffer);
    e.write(record);
    // Built from pointer and size, which copies the text out before the buffer is destroyed.
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace osr::format
