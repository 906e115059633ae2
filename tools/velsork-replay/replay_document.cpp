/*
 * Turns recorded games into one JSON text and puts that text into an HTML page. replayDocument
 * opens the root object, and writeGame adds one game's keys to whatever object is open, feeding
 * the recording's messages in order to a RunsWriter. Output streams through one shared JsonWriter,
 * so the order of calls is the order of keys. RunsWriter needs take for every message, then
 * finish, then writeEnding, which relies on what finish stored. A server message that cannot be
 * parsed throws out of the whole build, and the partial text is dropped.
 */
#include "replay_document.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <variant>

#include "command_fault.h"
#include "error_text.h"
#include "protocol/message_reader.h"
#include "seen_objects.h"
#include "sim/collisions.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;

// The bytes with every sequence that is not UTF-8 replaced by U+FFFD, one
// replacement per byte.
std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // A length left at 0 marks a byte that cannot start a sequence: 0x80 to 0xc1 and 0xf5 to
        // 0xff.
        std::size_t length = 0;
        std::uint32_t code = 0;
        // The smallest code point that needs this many bytes; a lower result is an overlong form.
        // For example e0 80 80 decodes to 0, below 0x800, and is refused.
        std::uint32_t least = 0;
        if (b < 0x80) {
            length = 1, code = b;
        } else if (b >= 0xc2 && b <= 0xdf) {
            length = 2, code = b & 0x1f, least = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3, code = b & 0x0f, least = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4, code = b & 0x07, least = 0x10000;
        }
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            valid = (c & 0xc0) == 0x80;
            code = code << 6 | (c & 0x3f);
        }
        valid = valid && code >= least && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Stepping one byte, not length, lets the bytes behind a bad lead be judged afresh: e2
            // 41 gives U+FFFD and then A.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// The writer decodes its input as UTF-8 to emit ASCII escapes and gives up on malformed bytes, so
// raw text is repaired first. The explicit size keeps embedded zero bytes.
void string(JsonWriter& w, std::string_view text) {
    const std::string valid = validUtf8(text);
    w.String(valid.c_str(), static_cast<rapidjson::SizeType>(valid.size()));
}

// A finite number as itself; nan and the infinities, which JSON cannot
// hold, as null.
void real(JsonWriter& w, double value) {
    if (std::isfinite(value)) {
        w.Double(value);
    } else {
        w.Null();
    }
}

void number(JsonWriter& w, const char* key, double value) {
    w.Key(key);
    real(w, value);
}

const char* controlLetters(const wire::Control& c) {
    static const char* const table[3][5] = {{"bR", "br", "b-", "bl", "bL"},
                                             {"-R", "-r", "--", "-l", "-L"},
                                             {"aR", "ar", "a-", "al", "aL"}};
    // Needs accel in -1..1 and turn in -2..2, since both are shifted to start at 0 and index the
    // table directly. Accel 1 with turn -2 reads table[2][0], "aR".
    return table[c.accel + 1][c.turn + 2];
}

// Takes the last event letter before the "E", or '\0' when the run had none. Every letter other
// than S, C and K, a final B included, counts as running out of time.
const char* outcomeAfter(char letter) {
    switch (letter) {
        case 'S': return outcomeText(Outcome::ReachedHome);
        case 'C': return outcomeText(Outcome::CrashedIntoCrater);
        case 'K': return outcomeText(Outcome::KilledByMartian);
        default: return outcomeText(Outcome::TimeLimitExceeded);
    }
}

void writeWorld(JsonWriter& w, const World& world) {
    w.Key("world");
    w.StartObject();
    number(w, "size", 2.0 * world.halfSize);
    w.Key("timeLimit");
    w.Int64(toMillis(world.timeLimit));
    w.Key("vehicle");
    w.StartObject();
    number(w, "frontView", world.vehicleParams.frontView);
    number(w, "rearView", world.vehicleParams.rearView);
    number(w, "maxSpeed", world.vehicleParams.maxSpeed);
    number(w, "turn", world.vehicleParams.turn);
    number(w, "hardTurn", world.vehicleParams.hardTurn);
    w.EndObject();
    w.Key("objects");
    w.StartArray();
    for (const WorldObject& o : world.objects) {
        w.StartObject();
        w.Key("kind");
        w.String(o.kind == ObjectKind::Home ? "h" : o.kind == ObjectKind::Crater ? "c" : "b");
        number(w, "x", o.obstacle.pos.x);
        number(w, "y", o.obstacle.pos.y);
        number(w, "r", o.obstacle.r);
        w.EndObject();
    }
    w.EndArray();
    w.Key("runs");
    w.StartArray();
    for (const RunDesc& run : world.runs) {
        w.StartObject();
        number(w, "x", run.vehicle.pos.x);
        number(w, "y", run.vehicle.pos.y);
        number(w, "dir", run.vehicle.dir);
        number(w, "speed", run.vehicle.speed);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

void writeDebug(JsonWriter& w, const std::vector<DebugRecord>& records) {
    w.Key("debug");
    w.StartArray();
    for (const DebugRecord& r : records) {
        w.StartObject();
        w.Key("t");
        w.Int64(r.t);
        w.Key("lines");
        w.StartArray();
        for (const DebugLine& l : r.lines) {
            w.StartArray();
            for (const double v : {l.x1, l.y1, l.x2, l.y2}) real(w, v);
            // The colour is an optional fifth element, so the array's length tells whether there
            // is one; for circles it is the fourth.
            if (!l.colour.empty()) string(w, l.colour);
            w.EndArray();
        }
        w.EndArray();
        w.Key("circles");
        w.StartArray();
        for (const DebugCircle& c : r.circles) {
            w.StartArray();
            for (const double v : {c.x, c.y, c.r}) real(w, v);
            if (!c.colour.empty()) string(w, c.colour);
            w.EndArray();
        }
        w.EndArray();
        w.Key("text");
        string(w, r.text);
        w.EndObject();
    }
    w.EndArray();
}

// Writes the runs while walking through the recording. A run opens with
// its first server message after the "I" or the previous run's "E"; its
// frames are written as their telemetry arrives, the rest once it ends.
class RunsWriter {
public:
    // Opens the "runs" array that finish closes, so no other key may be written to w in between.
    RunsWriter(JsonWriter& w, const World& world, const std::vector<DebugRecord>& debug)
        : w_(w), seen_(world), debug_(debugRecordsByRun(debug)) {
        w_.Key("runs");
        w_.StartArray();
    }

    void take(const RecordedMessage& m) {
        if (m.from == 'C') {
            commands_ += m.bytes;
            return;
        }
        const wire::Message parsed = parseRecordedMessage(m.bytes);
        // Stored before the kinds are told apart, so a telemetry message is the last entry in its
        // own frame's "messages", and an "E" is in its run's "endMessages".
        messages_.push_back(m.bytes);
        // The init message opens no run but stays in messages_, so it comes out with the next
        // frame, or with the run's end if there is none.
        if (std::holds_alternative<wire::InitMessage>(parsed)) return;
        if (!open_) openRun();
        if (const auto* t = std::get_if<wire::TelemetryMessage>(&parsed)) {
            frame(*t, m.micros);
            lastFrameMs_ = t->timeMs;
        } else if (const auto* e = std::get_if<wire::EventMessage>(&parsed)) {
            // frames_ - 1 is the index of the newest frame: 2 after three frames, -1 before the
            // first, which closeRun writes as null.
            events_.push_back({e->timeMs, e->letter, frames_ - 1});
            lastLetter_ = e->letter;
        } else if (const auto* end = std::get_if<wire::RunEndMessage>(&parsed)) {
            // The "E" joins the events but leaves lastLetter_ alone, because the outcome depends
            // on the letter before it.
            events_.push_back({end->timeMs, 'E', frames_ - 1});
            closeRun(outcomeAfter(lastLetter_), end->score, end->timeMs);
        }
    }

    // Closes the runs; a run still open (no "E") ends at its last frame.
    void finish() {
        // Saved first because closeRun clears open_, and writeEnding still has to know whether a
        // run was cut off.
        stoppedInRun_ = open_;
        if (open_) closeRun(nullptr, std::nullopt, lastFrameMs_);
        w_.EndArray();
    }

    // The "ending" of a game the server stopped: the recording is complete
    // but a run lacks its "E", or the map has runs the game never reached.
    void writeEnding(const Recording& recording, std::size_t mapRuns) {
        // With three map runs and two closed, run_ is 2 and the ending names run 3 at time 0; with
        // the second still open it names run 2 at its last frame.
        if (recording.endsEarly || (!stoppedInRun_ && static_cast<std::size_t>(run_) >= mapRuns)) return;
        w_.Key("ending");
        w_.StartObject();
        w_.Key("run");
        w_.Int(stoppedInRun_ ? run_ : run_ + 1);
        w_.Key("t");
        w_.Int64(stoppedInRun_ ? lastFrameMs_ : 0);
        w_.Key("commands");
        // closeRun has moved a stopped run's trailing bytes to lastRunCommands_. If the last run
        // closed with its "E", commands_ still holds what came after it.
        string(w_, stoppedInRun_ ? lastRunCommands_ : commands_);
        w_.Key("fault");
        const std::optional<std::string> fault = firstRefusedCommand(recording);
        if (fault) {
            string(w_, *fault);
        } else {
            w_.Null();
        }
        w_.EndObject();
    }

private:
    struct Event {
        std::int64_t t = 0;
        char letter = 'B';
        std::int64_t frame = -1;
    };

    // Resets the state kept per run but leaves messages_ and commands_ alone: controller bytes
    // that arrived between the previous "E" and this run's first message go into its first frame.
    // Runs are numbered from 1.
    void openRun() {
        open_ = true;
        ++run_;
        frames_ = 0;
        lastFrameMs_ = 0;
        lastLetter_ = '\0';
        events_.clear();
        w_.StartObject();
        w_.Key("run");
        w_.Int(run_);
        w_.Key("frames");
        w_.StartArray();
    }

    void frame(const wire::TelemetryMessage& t, std::int64_t micros) {
        w_.StartObject();
        w_.Key("t");
        w_.Int64(t.timeMs);
        w_.Key("control");
        w_.String(controlLetters(t.control));
        number(w_, "x", t.x);
        number(w_, "y", t.y);
        number(w_, "dir", t.dir);
        number(w_, "speed", t.speed);
        w_.Key("seen");
        w_.StartArray();
        for (const std::size_t k : seen_.listedIn(t)) w_.Uint64(k);
        w_.EndArray();
        w_.Key("martians");
        w_.StartArray();
        for (const wire::SeenMartian& m : t.martians) {
            w_.StartArray();
            for (const double v : {m.x, m.y, m.dir, m.speed}) real(w_, v);
            w_.EndArray();
        }
        w_.EndArray();
        writeMessages("messages");
        w_.Key("commands");
        string(w_, commands_);
        commands_.clear();
        w_.Key("wallUs");
        w_.Int64(micros);
        w_.EndObject();
        ++frames_;
    }

    void writeMessages(const char* key) {
        w_.Key(key);
        w_.StartArray();
        for (const std::string& m : messages_) string(w_, m);
        w_.EndArray();
        messages_.clear();
    }

    // Expects the "frames" array to be open still. A null outcome and an empty score mean the run
    // had no "E"; their keys are written all the same.
    void closeRun(const char* outcome, std::optional<std::int64_t> score, std::int64_t endMs) {
        w_.EndArray();  // frames
        writeMessages("endMessages");
        w_.Key("endCommands");
        string(w_, commands_);
        // Copied before the clear below, for writeEnding, which runs after this run's object is
        // finished.
        lastRunCommands_ = commands_;
        commands_.clear();
        w_.Key("outcome");
        outcome ? w_.String(outcome) : w_.Null();
        w_.Key("score");
        score ? w_.Int64(*score) : w_.Null();
        w_.Key("endMs");
        w_.Int64(endMs);
        w_.Key("events");
        w_.StartArray();
        for (const Event& e : events_) {
            w_.StartObject();
            w_.Key("t");
            w_.Int64(e.t);
            w_.Key("letter");
            w_.String(&e.letter, 1);
            w_.Key("frame");
            e.frame >= 0 ? w_.Int64(e.frame) : w_.Null();
            w_.EndObject();
        }
        w_.EndArray();
        // A run without records still gets an empty "debug" array. Records of runs never reached
        // are never looked up and so drop out.
        if (const auto it = debug_.find(run_); it != debug_.end()) {
            writeDebug(w_, it->second);
        } else {
            writeDebug(w_, {});
        }
        w_.EndObject();
        open_ = false;
    }

    JsonWriter& w_;
    SeenObjects seen_;
    const DebugRecordsByRun debug_;
    std::vector<std::string> messages_;  // server messages not yet written
    std::string commands_;               // controller bytes since the last frame
    std::string lastRunCommands_;        // the last closed run's bytes after its last frame
    bool stoppedInRun_ = false;          // the last run had no "E"
    bool open_ = false;
    int run_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t lastFrameMs_ = 0;
    char lastLetter_ = '\0';
    std::vector<Event> events_;
};


// Writes keys only; the caller opens and closes the object around them. The world is needed even
// when withWorld is false, and game.recording must not be null.
void writeGame(JsonWriter& w, const ReplayGame& game, const World& world, bool withWorld) {
    const Recording& recording = *game.recording;
    if (!game.label.empty()) {
        w.Key("label");
        string(w, game.label);
    }
    w.Key("mapPath");
    string(w, recording.mapPath);
    w.Key("endsEarly");
    w.Bool(recording.endsEarly);
    w.Key("cutMessage");
    if (recording.cutMessage) {
        string(w, recording.cutMessage->bytes);
    } else {
        w.Null();
    }
    if (withWorld) writeWorld(w, world);
    RunsWriter runs(w, world, game.debug);
    for (const RecordedMessage& m : recording.messages) runs.take(m);
    runs.finish();
    runs.writeEnding(recording, world.runs.size());
}

}  // namespace

wire::Message parseRecordedMessage(std::string_view bytes) {
    try {
        return wire::parseMessage(bytes);
    } catch (const wire::ProtocolError& e) {
        throw std::runtime_error("unreadable message " + quotedExcerpt(bytes) + ": " +
                                 printableExcerpt(e.what(), 2 * kQuoteBytes));
    }
}

std::string replayDocument(const Recording& recording, const World& world, const std::vector<DebugRecord>& debug) {
    return replayDocument(std::vector<ReplayGame>{{"", &recording, debug}}, world);
}

std::string replayDocument(const std::vector<ReplayGame>& games, const World& world) {
    if (games.empty()) throw std::runtime_error("a replay needs a game");
    rapidjson::StringBuffer out;
    JsonWriter w(out);
    w.StartObject();
    w.Key("format");
    w.String(kReplayFormat.data(), static_cast<rapidjson::SizeType>(kReplayFormat.size()));
    writeGame(w, games.front(), world, true);
    if (games.size() > 1) {
        w.Key("others");
        w.StartArray();
        for (std::size_t k = 1; k < games.size(); ++k) {
            w.StartObject();
            writeGame(w, games[k], world, false);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    // True only once the root object is closed, so this catches a Start without its End.
    if (!w.IsComplete()) throw std::runtime_error("the replay document could not be written");
    return std::string(out.GetString(), out.GetSize());
}

// Works on the JSON text without parsing it: outside string literals JSON has none of these
// characters, and inside one an escape stands for the same character.
std::string escapeForScript(std::string_view json) {
    std::string out;
    out.reserve(json.size() + json.size() / 16);
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (json.compare(i, 3, "\xe2\x80\xa8") == 0 || json.compare(i, 3, "\xe2\x80\xa9") == 0) {
            // Both separators start with e2 80, and the third byte tells them apart. The step of 2
            // here and the loop's own skip all three bytes.
            out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string replayHtml(std::string_view pageTemplate, std::string_view placeholder, std::string_view json) {
    const std::size_t at = pageTemplate.find(placeholder);
    if (placeholder.empty() || at == std::string_view::npos) {
        throw std::runtime_error("the page template lacks its data placeholder");
    }
    if (pageTemplate.find(placeholder, at + placeholder.size()) != std::string_view::npos) {
        throw std::runtime_error("the page template holds its data placeholder more than once");
    }
    // Uniqueness was tested on the template alone and the parts are joined by position, so
    // placeholder text that happens to occur in the JSON stays as it is.
    std::string page(pageTemplate.substr(0, at));
    page += escapeForScript(json);
    page += pageTemplate.substr(at + placeholder.size());
    return page;
}
