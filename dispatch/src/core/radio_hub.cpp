/*
 * Decides who may talk on each channel and who hears it. Units and channels live in two maps
 * guarded by one mutex; each public action locks it, changes the state and returns an Outbox,
 * whose deliver does the sending afterwards. A channel knows its talker and three groups of units:
 * those with radio A on it, those with radio B on it, and those scanning it. Every change to these
 * must be followed by rebuild_listeners, since audio goes straight to the lists it prepares. The
 * private helpers expect the lock to be held already.
 */
#include "radio_hub.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "protocol.hpp"

namespace orvane::dispatch {

// Works only from what the Outbox holds and takes no hub lock. Peers are weak references, so one
// that has gone away in the meantime is skipped.
void Outbox::deliver() const {
    for (const auto& d : texts)
        if (auto p = d.to.lock()) p->send_text(d.payload);
    // An Outbox with only texts has no frame or list, so both pointers are tested before use.
    if (frame && fanout)
        for (const auto& w : *fanout)
            if (auto p = w.lock()) p->send_binary(frame);
    if (monitor_frame && monitor_fanout)
        for (const auto& w : *monitor_fanout)
            if (auto p = w.lock()) p->send_binary(monitor_frame);
}

RadioHub::RadioHub(ChannelPlan plan, const Clock& clock, HubOptions opts, Logger log)
    : plan_(std::move(plan)), clock_(clock), opts_(opts), log_(std::move(log)) {
    // Keeps pointers into plan_, so the plan must not change after construction. Channels are
    // added to air_ only here; later code looks them up with find or at.
    for (const auto& c : plan_.channels()) air_[c.freq_khz].channel = &c;
}

void RadioHub::log(const std::string& line) const {
    // Several callers hold the mutex at this point, so a slow logger holds up the whole hub.
    if (log_) log_(line);
}

std::size_t RadioHub::unit_count() const {
    std::lock_guard lock(mu_);
    return units_.size();
}

UnitId RadioHub::join(std::weak_ptr<Peer> peer, UnitInfo info) {
    std::lock_guard lock(mu_);
    UnitId id = next_id_++;
    Unit u;
    u.peer = std::move(peer);
    u.info = std::move(info);
    units_.emplace(id, std::move(u));
    return id;
}

std::shared_ptr<const std::atomic<bool>> RadioHub::floor_flag(UnitId id) const {
    std::lock_guard lock(mu_);
    auto it = units_.find(id);
    // The flag is shared, so the caller can read it without the hub's lock and keep it after the
    // unit has left. An unknown id gets a flag that stays false, which spares the caller a null
    // check.
    return it == units_.end() ? std::make_shared<const std::atomic<bool>>(false) : it->second.talking;
}

RadioHub::Locked RadioHub::lock_unit(UnitId id) {
    std::unique_lock lock(mu_);
    auto it = units_.find(id);
    // The lock travels with the pointer because the pointer is good only while the lock is held.
    // Callers must test for null: the unit may have left before its message was handled.
    return {std::move(lock), it == units_.end() ? nullptr : &it->second};
}

void RadioHub::set_talker(Air& air, UnitId id) {
    // release: a socket that reads the flag true also sees the grant it stands for.
    if (air.talker) {
        Unit& was = units_.at(air.talker);
        // Clears the old holder before marking the new one, so that floor, talking and talker
        // agree once this returns. Id 0 means nobody. The old talker must still be in units_, or
        // at throws.
        was.floor = 0;
        was.talking->store(false, std::memory_order_release);
    }
    air.talker = id;
    if (id) {
        Unit& now = units_.at(id);
        now.floor = air.channel->freq_khz;
        now.talking->store(true, std::memory_order_release);
    }
}

void RadioHub::to_unit(Outbox& out, const Unit& u, std::string msg) {
    out.texts.push_back({u.peer, std::make_shared<const std::string>(std::move(msg))});
}

// Control messages of a transmission go to those who may hear it: on a secure
// channel, units without access hear nothing of it.
void RadioHub::to_listeners(Outbox& out, const Air& air, std::string msg, bool include_talker) {
    // One copy of the text is shared by all receivers.
    auto shared = std::make_shared<const std::string>(std::move(msg));
    for (UnitId m : air.members) {
        // A talker using radio B is not among the members, so it gets the message from
        // to_b_listeners instead and not twice.
        if (m == air.talker && !include_talker) continue;
        const Unit& u = units_.at(m);
        if (m != air.talker && !air.channel->admits(u.info.username)) continue;
        out.texts.push_back({u.peer, shared});
    }
}

// Scanners were checked against the channel's access list when they asked for it.
void RadioHub::to_monitors(Outbox& out, const Air& air, std::string msg) {
    std::shared_ptr<const std::string> shared;
    for (UnitId m : air.scanners) {
        const Unit& u = units_.at(m);
        // Being on the scanner list is not enough: the monitors test leaves out units that hear
        // the channel in another way, so they are not told twice.
        if (m == air.talker || !u.monitors(air.channel->freq_khz)) continue;
        // The text is moved on the first match only, and later receivers reuse it.
        if (!shared) shared = std::make_shared<const std::string>(std::move(msg));
        out.texts.push_back({u.peer, shared});
    }
}

void RadioHub::to_b_listeners(Outbox& out, const Air& air, std::string msg, bool include_talker) {
    std::shared_ptr<const std::string> shared;
    for (UnitId m : air.b_members) {
        if (m == air.talker && !include_talker) continue;
        const Unit& u = units_.at(m);
        if (m != air.talker && !air.channel->admits(u.info.username)) continue;
        if (!shared) shared = std::make_shared<const std::string>(std::move(msg));
        out.texts.push_back({u.peer, shared});
    }
}

void RadioHub::drop_b(Outbox& out, UnitId id, Unit& u) {
    if (!u.freq_b) return;
    Air& air = air_.at(u.freq_b);
    // If the unit was talking, everyone on the channel hears the end, itself included. If it was
    // only listening, it alone is told, since the transmission goes on for the others. Both need
    // the unit still in b_members and freq_b still set.
    if (air.talker == id) end_tx(out, air, kEndRetune);
    else if (air.talker && air.channel->admits(u.info.username)) to_unit(out, u, msg_tx_end_b(u.freq_b, kEndRetune));
    std::erase(air.b_members, id);
    u.freq_b = 0;
    rebuild_listeners(air);
}

// Access is checked here once per change instead of once per audio frame. Without a talker both
// lists are empty, but they are never null, which on_binary relies on.
void RadioHub::rebuild_listeners(Air& air) {
    auto list = std::make_shared<PeerList>();
    auto monitors = std::make_shared<PeerList>();
    if (air.talker) {
        for (UnitId m : air.members) {
            if (m == air.talker) continue;
            const Unit& u = units_.at(m);
            if (air.channel->admits(u.info.username)) list->push_back(u.peer);
        }
        for (UnitId m : air.scanners) {
            const Unit& u = units_.at(m);
            if (m != air.talker && u.monitors(air.channel->freq_khz)) monitors->push_back(u.peer);
        }
        // Radio B hears its channel in the monitored form, under the channel's access rules.
        for (UnitId m : air.b_members) {
            const Unit& u = units_.at(m);
            if (m != air.talker && air.channel->admits(u.info.username)) monitors->push_back(u.peer);
        }
    }
    // The lists are replaced and not edited, because an Outbox already handed out may still be
    // reading the old ones.
    air.listeners = std::move(list);
    air.monitor_listeners = std::move(monitors);
}

void RadioHub::end_tx(Outbox& out, Air& air, std::string_view reason) {
    if (!air.talker) return;
    const Unit& talker = units_.at(air.talker);
    // The seconds are cut to five characters, not rounded: 12345 ms becomes "12.345000" and is
    // logged as "12.34".
    log("[tx] end " + air.channel->label + " " + talker.info.callsign + " reason=" + std::string(reason) +
        " seconds=" + std::to_string((clock_.now_ms() - air.started) / 1000.0).substr(0, 5) +
        " frames=" + std::to_string(air.frames));
    // The messages go out while the talker is still set, because the helpers use it to choose and
    // filter receivers. Only then is the floor freed, and the rebuild comes last so that it finds
    // no talker and empties the lists.
    to_listeners(out, air, msg_tx_end(reason), /*include_talker=*/true);
    if (!air.b_members.empty())
        to_b_listeners(out, air, msg_tx_end_b(air.channel->freq_khz, reason), /*include_talker=*/true);
    to_monitors(out, air, msg_tx_end_on(air.channel->freq_khz, reason));
    set_talker(air, 0);
    air.frames = 0;
    rebuild_listeners(air);
}

Outbox RadioHub::leave(UnitId id) {
    Outbox out;
    auto [lock, u] = lock_unit(id);
    if (!u) return out;
    if (u->freq) {
        Air& air = air_.at(u->freq);
        // The transmission must end while the unit is still a member and still in units_, because
        // end_tx looks it up there.
        if (air.talker == id) end_tx(out, air, kEndDisconnect);
        std::erase(air.members, id);
        rebuild_listeners(air);
    }
    if (u->freq_b) {
        Air& air = air_.at(u->freq_b);
        if (air.talker == id) end_tx(out, air, kEndDisconnect);
        std::erase(air.b_members, id);
        rebuild_listeners(air);
    }
    // The unit is gone, so it gets no closing messages for scanned channels; it only has to vanish
    // from their lists.
    for (int khz : u->scan) {
        Air& air = air_.at(khz);
        std::erase(air.scanners, id);
        rebuild_listeners(air);
    }
    // Comes last: the rebuilds above look up each listed unit with at and would throw if an erased
    // id were still on a list.
    units_.erase(id);
    return out;
}

Outbox RadioHub::on_text(UnitId id, std::string_view text) {
    // Parsing needs no hub state, so it runs before the lock is taken. A malformed message is
    // dropped without a reply.
    auto msg = parse_client_message(text);
    if (!msg) return {};
    return std::visit(
        [&](auto&& m) -> Outbox {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Tune>) return m.off ? switch_off_b(id) : tune(id, m.freq, m.radio);
            else if constexpr (std::is_same_v<T, TxStart>) return tx_start(id, m.emergency, m.radio);
            else if constexpr (std::is_same_v<T, TxStop>) return tx_stop(id, m.radio);
            else if constexpr (std::is_same_v<T, EmergencySet>) return set_emergency(id, m.active, m.radio);
            else if constexpr (std::is_same_v<T, ClientHello>) return hello(id, m.extensions);
            else return set_scan(id, m.freqs);
        },
        *msg);
}

Outbox RadioHub::on_binary(UnitId id, std::shared_ptr<const std::string> frame) {
    Outbox out;
    // Runs for each incoming frame, so it is kept short: no access checks and no list building. A
    // frame from a unit that does not hold the floor, for instance just after a time-out, is
    // dropped silently.
    if (!frame || !is_audio_frame(*frame)) return out;
    auto [lock, u] = lock_unit(id);
    // The channel whose floor it holds: radio A's or radio B's.
    if (!u || !u->floor) return out;
    Air& air = air_.at(u->floor);
    if (air.talker != id) return out;
    ++air.frames;
    out.fanout = air.listeners;
    // The second form of the frame is built once, and only when somebody hears the channel as
    // scanned or on radio B.
    if (!air.monitor_listeners->empty()) {
        out.monitor_fanout = air.monitor_listeners;
        out.monitor_frame = std::make_shared<const std::string>(make_scan_frame(air.channel->freq_khz, *frame));
    }
    // Moved last, because make_scan_frame above still reads the frame.
    out.frame = std::move(frame);
    return out;
}

Outbox RadioHub::tune(UnitId id, std::string_view freq, Radio radio) {
    if (radio == Radio::b) return tune_b(id, freq);
    Outbox out;
    auto [lock, unit] = lock_unit(id);
    if (!unit) return out;
    Unit& u = *unit;
    auto khz = parse_freq(freq);
    if (!khz) {
        to_unit(out, u, msg_tune_rejected("BAD FREQ"));
        return out;
    }
    auto air_it = air_.find(*khz);
    if (air_it == air_.end()) {
        to_unit(out, u, msg_tune_rejected("NO CHANNEL"));
        return out;
    }
    Air& air = air_it->second;
    const Channel& ch = *air.channel;
    // Remembered because u.freq is overwritten below, and the old channel is needed once more at
    // the end.
    const int old_freq = u.freq;
    // Tuning to the present channel moves nothing and interrupts no transmission; the unit just
    // gets a fresh tuned reply.
    if (u.freq != *khz) {
        // A monitored channel that becomes home is heard as home from now on.
        if (u.monitors(*khz) && air.talker) to_unit(out, u, msg_tx_end_on(*khz, kEndRetune));
        // A channel is heard once: radio B leaves the channel A takes, and the radio is told.
        if (u.freq_b == *khz) {
            drop_b(out, id, u);
            to_unit(out, u, msg_tuned_b_off());
        }
        Air* old = u.freq ? &air_.at(u.freq) : nullptr;
        if (old) {
            if (old->talker == id) end_tx(out, *old, kEndRetune);
            // A listener who leaves mid-transmission no longer hears it: tell it the
            // transmission ended for it, or its receive screen stays on.
            else if (old->talker && old->channel->admits(u.info.username)) to_unit(out, u, msg_tx_end(kEndRetune));
            // Follows end_tx, which reaches the talker through the member list it is now taken
            // off.
            std::erase(old->members, id);
        }
        u.freq = *khz;
        air.members.push_back(id);
        // Only now that the unit is on its new channel: the old one, when it is on the
        // scan list, is monitored from here on, a transmission under way included.
        if (old) rebuild_listeners(*old);
        rebuild_listeners(air);
    }
    // A unit may sit on a secure channel it has no access to: it is told authorized=false and
    // receives neither messages nor audio of the transmissions there.
    to_unit(out, u, msg_tuned(ch.freq_khz, ch.label, ch.secure, ch.admits(u.info.username)));
    // Joining mid-transmission: announce the talker so the frames that follow make sense.
    if (air.talker && air.talker != id && ch.admits(u.info.username))
        to_unit(out, u, msg_tx_begin(units_.at(air.talker).info.callsign, air.emergency));
    // The old home channel, when it is on the scan list, is monitored from now on.
    if (old_freq && old_freq != u.freq && u.monitors(old_freq)) {
        const Air& old = air_.at(old_freq);
        if (old.talker) to_unit(out, u, msg_tx_begin_on(old_freq, units_.at(old.talker).info.callsign, old.emergency));
    }
    return out;
}

Outbox RadioHub::tx_start(UnitId id, bool emergency, Radio radio) {
    Outbox out;
    auto [lock, unit] = lock_unit(id);
    if (!unit) return out;
    Unit& u = *unit;
    const bool b = radio == Radio::b;
    // Radio B exists only after hello has agreed on it; until then its requests get no answer, not
    // even a denial.
    if (b && !u.dual) return out;
    auto deny = [&](std::string_view reason) { to_unit(out, u, b ? msg_tx_denied_b(reason) : msg_tx_denied(reason)); };
    const int khz = b ? u.freq_b : u.freq;
    // One floor per unit: the other radio's transmission must end first.
    if (u.floor && u.floor != khz) {
        deny("other_radio");
        return out;
    }
    if (!khz) {
        deny("not_tuned");
        return out;
    }
    Air& air = air_.at(khz);
    if (!air.channel->admits(u.info.username)) {
        deny("no_access");
        return out;
    }
    // A repeated request is granted again but leaves the start time alone, so it cannot stretch
    // the transmission past its time-out.
    if (air.talker == id) {
        to_unit(out, u, b ? msg_tx_granted_b() : msg_tx_granted());
        return out;
    }
    if (air.talker) {
        deny("busy");
        return out;
    }
    // The talker is set first, since the rebuild and the messages below leave it out by comparing
    // ids.
    set_talker(air, id);
    air.started = clock_.now_ms();
    // Fixed for the whole transmission: set_emergency changes the unit but not a transmission
    // already under way.
    air.emergency = emergency || u.emergency;
    air.frames = 0;
    rebuild_listeners(air);
    log("[tx] start " + air.channel->label + " " + u.info.callsign + (air.emergency ? " emergency" : "") +
        (b ? " radio=b" : ""));
    to_unit(out, u, b ? msg_tx_granted_b() : msg_tx_granted());
    to_listeners(out, air, msg_tx_begin(u.info.callsign, air.emergency), /*include_talker=*/false);
    if (!air.b_members.empty())
        to_b_listeners(out, air, msg_tx_begin_b(air.channel->freq_khz, u.info.callsign, air.emergency),
                       /*include_talker=*/false);
    to_monitors(out, air, msg_tx_begin_on(air.channel->freq_khz, u.info.callsign, air.emergency));
    return out;
}

Outbox RadioHub::tx_stop(UnitId id, Radio radio) {
    Outbox out;
    auto [lock, u] = lock_unit(id);
    if (!u) return out;
    const int khz = radio == Radio::b ? (u->dual ? u->freq_b : 0) : u->freq;
    if (!khz) return out;
    Air& air = air_.at(khz);
    // Letting go without holding the floor does nothing. The two radios are never on the same
    // channel, so a stop for one cannot end the other's transmission.
    if (air.talker == id) end_tx(out, air, kEndStop);
    return out;
}

// The emergency is the unit's, whichever radio raised it: its transmissions on either
// radio carry it. `radio` says whose channel it was raised on.
Outbox RadioHub::set_emergency(UnitId id, bool active, Radio radio) {
    Outbox out;
    auto [lock, unit] = lock_unit(id);
    if (!unit) return out;
    Unit& u = *unit;
    const bool b = radio == Radio::b;
    if (b && !u.dual) return out;
    // Only a change is logged, but a repeated raise is still acknowledged below. Clearing sends no
    // reply.
    if (active != u.emergency)
        log(std::string("[emergency] ") + (active ? "raised by " : "cleared by ") + u.info.callsign +
            (b ? " radio=b" : ""));
    u.emergency = active;
    if (active) {
        // The scope is "channel" when the radio it was raised on is tuned, and "unit" when it has
        // no channel.
        const char* scope = (b ? u.freq_b : u.freq) ? "channel" : "unit";
        to_unit(out, u, b ? msg_emergency_ack_b(opts_.cad_enabled, scope) : msg_emergency_ack(opts_.cad_enabled, scope));
    }
    return out;
}

Outbox RadioHub::hello(UnitId id, const std::vector<std::string>& extensions) {
    Outbox out;
    // When the option is off or the name is absent there is no answer, and the radio B requests
    // stay ignored.
    if (!opts_.dual || std::ranges::find(extensions, kDualExtension) == extensions.end()) return out;
    auto [lock, unit] = lock_unit(id);
    if (!unit) return out;
    unit->dual = true;
    to_unit(out, *unit, msg_welcome({std::string(kDualExtension)}));
    return out;
}

Outbox RadioHub::tune_b(UnitId id, std::string_view freq) {
    Outbox out;
    auto [lock, unit] = lock_unit(id);
    if (!unit || !unit->dual) return out;
    Unit& u = *unit;
    auto khz = parse_freq(freq);
    if (!khz) {
        to_unit(out, u, msg_tune_rejected_b("BAD FREQ"));
        return out;
    }
    auto air_it = air_.find(*khz);
    if (air_it == air_.end()) {
        to_unit(out, u, msg_tune_rejected_b("NO CHANNEL"));
        return out;
    }
    // A channel is heard once: radio A's home is not B's to take.
    if (*khz == u.freq) {
        to_unit(out, u, msg_tune_rejected_b("SAME CHANNEL"));
        return out;
    }
    Air& air = air_it->second;
    const Channel& ch = *air.channel;
    const int old_b = u.freq_b;
    // As in tune, asking for the channel radio B already has only repeats the replies.
    if (old_b != *khz) {
        // A monitored channel that B takes is heard as B's from now on.
        if (u.monitors(*khz) && air.talker) to_unit(out, u, msg_tx_end_on(*khz, kEndRetune));
        drop_b(out, id, u);
        // Has to follow drop_b, which works on the old frequency and then sets it to 0.
        u.freq_b = *khz;
        air.b_members.push_back(id);
        rebuild_listeners(air);
    }
    to_unit(out, u, msg_tuned_b(ch.freq_khz, ch.label, ch.secure, ch.admits(u.info.username)));
    if (air.talker && air.talker != id && ch.admits(u.info.username))
        to_unit(out, u, msg_tx_begin_b(ch.freq_khz, units_.at(air.talker).info.callsign, air.emergency));
    // B's old channel, when it is on the scan list, is monitored from now on.
    if (old_b && old_b != u.freq_b) announce_monitored(out, u, old_b);
    return out;
}

Outbox RadioHub::switch_off_b(UnitId id) {
    Outbox out;
    auto [lock, unit] = lock_unit(id);
    if (!unit || !unit->dual) return out;
    Unit& u = *unit;
    // Read before drop_b clears it, because the old channel may go on being heard as a scanned
    // one.
    const int old_b = u.freq_b;
    drop_b(out, id, u);
    // Sent even when radio B was already off, so the request is confirmed either way.
    to_unit(out, u, msg_tuned_b_off());
    if (old_b) announce_monitored(out, u, old_b);
    return out;
}

void RadioHub::announce_monitored(Outbox& out, const Unit& u, int khz) {
    if (!u.monitors(khz)) return;
    const Air& air = air_.at(khz);
    // Pairs with the end that drop_b sent: the same transmission stops for radio B and starts
    // again as a monitored one. The unit cannot be the talker here, since drop_b has ended its own
    // transmission.
    if (air.talker) to_unit(out, u, msg_tx_begin_on(khz, units_.at(air.talker).info.callsign, air.emergency));
}

Outbox RadioHub::set_scan(UnitId id, const std::vector<std::string>& freqs) {
    Outbox out;
    if (!opts_.scan) return out;
    auto [lock, unit] = lock_unit(id);
    if (!unit) return out;
    Unit& u = *unit;
    // The new list replaces the old one entirely, so an empty request stops all scanning. Refusals
    // carry the unit's own text, which lets it match them to what it asked for.
    std::vector<int> next;
    std::vector<ScanChannel> accepted;
    std::vector<ScanRefusal> refused;
    for (const auto& text : freqs) {
        auto khz = parse_freq(text);
        if (!khz) {
            refused.push_back({text, "BAD FREQ"});
            continue;
        }
        const Channel* ch = plan_.find(*khz);
        if (!ch) refused.push_back({text, "NO CHANNEL"});
        // A secure channel is never monitored by a unit that may not hear it.
        else if (!ch->admits(u.info.username)) refused.push_back({text, "NO ACCESS"});
        else if (std::ranges::find(next, *khz) == next.end()) {
            // Repeats are dropped without a refusal: "460500" and "460.500" together give one
            // entry.
            next.push_back(*khz);
            accepted.push_back({ch->freq_khz, ch->label, ch->secure});
        }
    }
    // What it stops hearing ends for it first, as on a retune.
    for (int khz : u.scan) {
        if (std::ranges::find(next, khz) != next.end()) continue;
        Air& air = air_.at(khz);
        if (air.talker && u.monitors(khz)) to_unit(out, u, msg_tx_end_on(khz, kEndRetune));
        std::erase(air.scanners, id);
    }
    const std::vector<int> before = std::exchange(u.scan, next);
    to_unit(out, u, msg_scan_set(accepted, refused));
    for (int khz : u.scan) {
        Air& air = air_.at(khz);
        // Channels on both lists are left alone, so a transmission being heard there runs on
        // without a new begin message.
        if (std::ranges::find(before, khz) == before.end()) {
            air.scanners.push_back(id);
            if (air.talker && air.talker != id && u.monitors(khz))
                to_unit(out, u, msg_tx_begin_on(khz, units_.at(air.talker).info.callsign, air.emergency));
        }
    }
    // Both lists are rebuilt only after every change is made. A channel on both is done twice,
    // which does no harm because each rebuild starts from nothing.
    for (int khz : before) rebuild_listeners(air_.at(khz));
    for (int khz : u.scan) rebuild_listeners(air_.at(khz));
    return out;
}

Outbox RadioHub::tick() {
    Outbox out;
    std::lock_guard lock(mu_);
    const Millis now = clock_.now_ms();
    // Has to be called regularly, as nothing else ends an overlong transmission. With a limit of
    // 45000 ms, one begun at 1000 ends on the first tick at or after 46000. end_tx leaves the
    // map's entries in place, so the loop may go on.
    for (auto& [freq, air] : air_)
        if (air.talker && now - air.started >= opts_.tx_timeout_ms) end_tx(out, air, kEndTimeout);
    return out;
}

} // namespace orvane::dispatch
