// The 16550 UART model.
#include "hw/uart.h"

using namespace uart_reg;

// Models a 16550 UART whose transmitter sends at once unless it is held stuck. wire_ collects what
// was sent, tx_ what a stuck transmitter holds, and rx_ received characters paired with their
// error bits. Operations that can change the interrupt note irq_ under m_, alter the state,
// recompute irq_ from iir_locked(), and call notify() after unlocking.
Uart16550Model::Uart16550Model(std::string name) : HwModel(std::move(name)) {}

void Uart16550Model::update_irq_locked() { irq_ = iir_locked() != iir_no_int; }

// What IIR would say now, without reading it.
u8 Uart16550Model::iir_locked() {
    // Tested in order of priority, so one cause hides those below it. Error bits count only for
    // the character at the front of the queue.
    if ((ier_ & ier_rlsi) && (overrun_ || (!rx_.empty() && rx_.front().second))) return iir_rlsi;
    if ((ier_ & ier_rdi) && !rx_.empty()) return iir_rdi;
    if ((ier_ & ier_thri) && thri_pending_) return iir_thri;
    if ((ier_ & ier_msi) && (msr_ & 0x0F)) return iir_msi;
    return iir_no_int;
}

// The output follows the interrupt condition; news from the line (data,
// a break, a modem input) raises it again even when it was up already.
void Uart16550Model::notify(bool was, bool news) {
    bool now;
    std::function<void(bool)> out;
    {
        std::lock_guard<std::mutex> g(m_);
        // Level and callback are copied under the lock and the call is made without it, so the
        // callback can read the UART's registers without deadlocking on m_.
        now = irq_;
        out = irq_out;
    }
    if ((now != was || (news && now)) && out) out(now);
}

u64 Uart16550Model::mmio_read(u64 off, unsigned size) {
    bool was;
    u8 v = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        was = irq_;
        bool dlab = lcr_ & lcr_dlab;
        switch (off) {
        case rbr_thr:
            if (dlab) { v = dll_; break; }
            // Reading with nothing received gives 0 and removes nothing.
            if (!rx_.empty()) { v = rx_.front().first; rx_.pop_front(); }
            break;
        case ier: v = dlab ? dlm_ : ier_; break;
        case iir_fcr:
            v = iir_locked();
            // Reading acknowledges the transmitter interrupt only when it is the cause reported;
            // hidden behind received data, it stays pending.
            if (v == iir_thri) thri_pending_ = false;
            // Added after the comparison above, which these bits would make fail.
            if (fcr_ & 1) v |= 0xC0;
            break;
        case lcr: v = lcr_; break;
        case mcr: v = mcr_; break;
        case lsr:
            // A stuck transmitter with an empty FIFO shows THRE but not TEMT; once it holds a
            // character, both are clear.
            v = u8((rx_.empty() ? 0 : lsr_dr | rx_.front().second) | (overrun_ ? lsr_oe : 0) |
                   (tx_.empty() ? lsr_thre : 0) | (tx_.empty() && !tx_stuck_ ? lsr_temt : 0));
            overrun_ = false;
            // The error bits are reported once for their character.
            if (!rx_.empty()) rx_.front().second = 0;
            break;
        case msr:
            v = msr_;
            // Reading clears the change bits, and with them the modem cause, but keeps the line
            // states.
            msr_ &= 0xF0;
            break;
        case scr: v = scr_; break;
        default: break;
        }
        // Reads can remove a cause, so the level is recomputed here as well as after writes.
        update_irq_locked();
        record('R', off, size, v);
    }
    notify(was);
    return v;
}

void Uart16550Model::mmio_write(u64 off, unsigned size, u64 val) {
    bool was;
    {
        std::lock_guard<std::mutex> g(m_);
        was = irq_;
        record('W', off, size, val);
        u8 v = u8(val);
        bool dlab = lcr_ & lcr_dlab;
        switch (off) {
        case rbr_thr:
            if (dlab) { dll_ = v; break; }
            // A running transmitter sends at once; a stuck one holds up to a FIFO.
            if (!tx_stuck_) {
                wire_.push_back(char(v));
                // The character has already left, so the transmitter is ready again and its
                // interrupt is due once more.
                thri_pending_ = true;
            } else if (tx_.size() < fifo_size) {
                tx_.push_back(v);
                thri_pending_ = false;
            }
            break;
        case ier:
            if (dlab) { dlm_ = v; break; }
            ier_ = v & 0x0F;
            // Enabling the interrupt while nothing is held raises it at once, even if an earlier
            // one was acknowledged.
            if ((ier_ & ier_thri) && tx_.empty()) thri_pending_ = true;
            break;
        case iir_fcr:
            fcr_ = v;
            // Clearing the receive FIFO drops its characters with their error bits, but a noted
            // overrun remains.
            if (v & 0x02) rx_.clear();
            if (v & 0x04) tx_.clear();
            break;
        case lcr: lcr_ = v; break;
        case mcr: mcr_ = v & 0x3F; break;
        case scr: scr_ = v; break;
        default: break;
        }
        update_irq_locked();
    }
    notify(was);
}

bool Uart16550Model::handle_set(u64 off, u64 value) {
    if (off == msr) {
        // Has to come before the lock below: set_modem_inputs() takes m_ itself, and the mutex is
        // not recursive.
        set_modem_inputs(u8(value));
        return true;
    }
    std::lock_guard<std::mutex> g(m_);
    if (off == scr) { scr_ = u8(value); return true; }
    return false;
}

// Unlike a register read, this clears no change bits and leaves no log entry.
bool Uart16550Model::handle_get(u64 off, u64* value) {
    std::lock_guard<std::mutex> g(m_);
    switch (off) {
    case ier: *value = ier_; return true;
    case lcr: *value = lcr_; return true;
    case mcr: *value = mcr_; return true;
    case msr: *value = msr_; return true;
    case scr: *value = scr_; return true;
    default: return false;
    }
}

bool Uart16550Model::handle_action(const std::vector<std::string>& args, std::string* out) {
    if (args.size() == 1 && args[0] == "output") { *out = take_output(); return true; }
    if (args.size() == 2 && args[0] == "stuck") {
        if (args[1] != "on" && args[1] != "off") { *out = "stuck on|off"; return false; }
        set_tx_stuck(args[1] == "on");
        return true;
    }
    if (args.size() == 2 && args[0] == "rx") { receive(args[1]); return true; }
    if (args.size() == 1 && args[0] == "break") { receive_with_error(0, lsr_bi); return true; }
    if (args.size() == 2 && args[0] == "modem") {
        u64 v = 0;
        // Only line states are accepted, since the change bits are worked out from them: 0x30
        // passes, 0x31 is refused.
        if (!hw_parse_number(args[1], 0xF0, &v) || (v & 0x0F)) {
            *out = "modem STATUS: the MSR's upper four bits, 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD";
            return false;
        }
        set_modem_inputs(u8(v));
        return true;
    }
    return HwModel::handle_action(args, out);
}

std::vector<std::string> Uart16550Model::handle_help() const {
    return {name() + " output            what the UART sent since the last look",
            name() + " stuck on|off      hold the transmitter (its FIFO fills, THRE stays clear)",
            name() + " rx TEXT           the line delivers TEXT to the receiver",
            name() + " break             the line delivers a break",
            name() + " modem STATUS      the modem inputs: 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD"};
}

std::string Uart16550Model::output() const {
    std::lock_guard<std::mutex> g(m_);
    return wire_;
}

std::string Uart16550Model::take_output() {
    std::lock_guard<std::mutex> g(m_);
    std::string w;
    // The swap hands over the text and empties wire_ in one step under the lock, so no character
    // is lost or returned twice.
    w.swap(wire_);
    return w;
}

void Uart16550Model::set_tx_stuck(bool stuck) {
    bool was;
    {
        std::lock_guard<std::mutex> g(m_);
        was = irq_;
        tx_stuck_ = stuck;
        // Releasing sends the held characters in their order and makes the transmitter interrupt
        // due, even if none were held.
        if (!stuck) {
            for (u8 c : tx_) wire_.push_back(char(c));
            tx_.clear();
            thri_pending_ = true;
        }
        update_irq_locked();
    }
    notify(was);
}

void Uart16550Model::receive(const std::string& bytes) {
    bool was;
    {
        std::lock_guard<std::mutex> g(m_);
        was = irq_;
        // When the FIFO is full the older characters stay, the new ones are lost, and only
        // overrun_ records it.
        for (char c : bytes) {
            if (rx_.size() < fifo_size) rx_.push_back({u8(c), 0});
            else overrun_ = true;
        }
        update_irq_locked();
    }
    notify(was, true);
}

void Uart16550Model::receive_with_error(u8 ch, u8 errors) {
    bool was;
    {
        std::lock_guard<std::mutex> g(m_);
        was = irq_;
        // The mask lets through break, framing and parity only, so a caller cannot set other line
        // status bits with the character.
        if (rx_.size() < fifo_size) rx_.push_back({ch, u8(errors & (lsr_bi | lsr_fe | lsr_pe))});
        else overrun_ = true;
        update_irq_locked();
    }
    notify(was, true);
}

void Uart16550Model::set_modem_inputs(u8 status) {
    bool was;
    {
        std::lock_guard<std::mutex> g(m_);
        was = irq_;
        // Going from 0x10 to 0x30 changes only 0x20, so msr_ddsr is the one change bit added.
        u8 old = msr_ & 0xF0, now = status & 0xF0, changed = old ^ now;
        u8 delta = 0;
        if (changed & msr_cts) delta |= msr_dcts;
        if (changed & msr_dsr) delta |= msr_ddsr;
        // The ring indicator counts only when it goes off, unlike the other three inputs, which
        // count in both directions.
        if ((old & msr_ri) && !(now & msr_ri)) delta |= msr_teri;
        if (changed & msr_dcd) delta |= msr_ddcd;
        // Change bits not yet read are kept, so two changes before a read both show.
        msr_ = u8(now | (msr_ & 0x0F) | delta);
        update_irq_locked();
    }
    notify(was, true);
}

bool Uart16550Model::irq_asserted() const {
    std::lock_guard<std::mutex> g(m_);
    return irq_;
}

u16 Uart16550Model::divisor() const {
    std::lock_guard<std::mutex> g(m_);
    // The high latch supplies the upper byte: dlm_ = 1 and dll_ = 0x80 give 384.
    return u16(dlm_ << 8 | dll_);
}
