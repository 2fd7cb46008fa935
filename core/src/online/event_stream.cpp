/*
 * Reads a server's event stream that arrives in arbitrary pieces and hands over each event whose
 * data parses as JSON. feed cuts the bytes into lines and keeps an unfinished one in partial_,
 * line collects the name and data until a blank line ends the event, and finish handles a last
 * line without a newline. Once reading has failed or the gate has stopped it, done_ makes later
 * calls to feed and finish return Failed.
 */
#include "vorna/online/event_stream.hpp"

#include "vorna/online/answers.hpp"
#include "vorna/online/requests.hpp"
#include "vorna/text.hpp"

namespace vorna {

namespace {

// The text without its leading Unicode white space (the end is kept).
std::string_view trim_start(std::string_view text) {
    const std::string_view both = trim_unicode_ws(text);
    // An all-blank text is answered first, so the pointer subtraction below is done only with a
    // view that has content.
    if (both.empty()) return {};
    return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

} // namespace

nlohmann::json stream_event_json(const StreamEvent& event) {
    return nlohmann::json{{"d", event.data}, {"e", event.name}};
}

std::string stream_resume_list(const std::map<std::string, std::uint64_t>& last_ids) {
    std::string out;
    for (const auto& [room, id] : last_ids) {
        if (!out.empty()) out += ',';
        out += percent_encode(room);
        out += ':';
        out += std::to_string(id);
    }
    return out;
}

// Adds 0 to 1999 ms to the base: 1000 ms with a random value of 2500 gives 1500 ms.
std::chrono::milliseconds stream_wait(std::chrono::milliseconds base, std::uint16_t random) {
    return base + std::chrono::milliseconds(random % 2000);
}

EventStreamReader::Outcome EventStreamReader::failed(std::string text) {
    error_ = std::move(text);
    done_ = true;
    return Outcome::Failed;
}

EventStreamReader::Outcome EventStreamReader::feed(std::string_view bytes, const Gate& gate, const Sink& sink) {
    if (done_) return Outcome::Failed;
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        // Checked before appending, so partial_ cannot grow past the limit even if no newline ever
        // comes.
        if (partial_.size() + piece.size() > STREAM_MAX_LINE)
            return failed("a line of the event stream is longer than " + std::to_string(STREAM_MAX_LINE) + " bytes");
        if (lf == std::string_view::npos) {
            partial_.append(piece);
            return Outcome::Continue;
        }
        Outcome o;
        if (partial_.empty()) {
            o = line(piece, gate, sink);
        } else {
            // The joined line moves to a local and partial_ is emptied before line runs, so the
            // next piece starts afresh.
            partial_.append(piece);
            std::string whole = std::move(partial_);
            partial_.clear();
            o = line(whole, gate, sink);
        }
        if (o != Outcome::Continue) return o;
        bytes.remove_prefix(lf + 1);
    }
    return Outcome::Continue;
}

// Only completes the last line. An event still waiting for its blank line is not delivered.
EventStreamReader::Outcome EventStreamReader::finish(const Gate& gate, const Sink& sink) {
    if (done_) return Outcome::Failed;
    if (partial_.empty()) return Outcome::Continue;
    std::string last = std::move(partial_);
    partial_.clear();
    return line(last, gate, sink);
}

EventStreamReader::Outcome EventStreamReader::line(std::string_view text, const Gate& gate, const Sink& sink) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!utf8_valid(text)) return failed("a line of the event stream is not valid UTF-8");
    // The gate is asked for each valid line, before it changes any state or reaches the sink.
    if (gate && !gate()) {
        done_ = true;
        return Outcome::Stopped;
    }
    if (text.empty()) {
        // Name and data are taken and cleared before parsing, so an event that does not parse is
        // dropped without leaking into the next one.
        std::string name = std::move(name_);
        std::string data = std::move(data_);
        name_.clear();
        data_.clear();
        auto value = parse_answer_json(data);
        if (value && sink) sink(StreamEvent{std::move(name), std::move(*value)});
        return Outcome::Continue;
    }
    if (text.starts_with("event:")) {
        name_ = std::string(trim_unicode_ws(text.substr(6)));
    } else if (text.starts_with("data:")) {
        // Only leading white space goes, since trailing blanks may belong to data that continues
        // on the next data line. The limit covers the sum of these lines.
        const std::string_view rest = trim_start(text.substr(5));
        if (data_.size() + rest.size() > STREAM_MAX_DATA)
            return failed("an event of the event stream holds more than " + std::to_string(STREAM_MAX_DATA) +
                          " bytes of data");
        data_.append(rest);
    }
    return Outcome::Continue;
}

} // namespace vorna
