// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/decoder_buffer.h"

namespace kestrel {

DecoderBuffer::DecoderBuffer(std::uint32_t size) : size_(size), entries_(64)
{
}

void DecoderBuffer::queueBuffer(std::uint32_t bytes, TimeStamp dts)
{
    if (bytes == 0)
        return;
    filled_ += bytes;
    if (count_ != 0) {
        Entry& last = entries_[(head_ + count_ - 1) % entries_.size()];
        if (last.dts == dts) {
            last.bytes += bytes;
            return;
        }
    }
    if (count_ == entries_.size()) {
        std::vector<Entry> grown(entries_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            grown[i] = entries_[(head_ + i) % entries_.size()];
        entries_.swap(grown);
        head_ = 0;
    }
    entries_[(head_ + count_) % entries_.size()] = Entry{bytes, dts};
    ++count_;
}

void DecoderBuffer::cleanBuffer(TimeStamp scr)
{
    while (count_ != 0 && scr >= entries_[head_].dts) {
        filled_ -= entries_[head_].bytes;
        head_ = (head_ + 1) % entries_.size();
        --count_;
    }
}

} // namespace kestrel
