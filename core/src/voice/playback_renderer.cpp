/*
 * Turns queued chunks of mono samples into device buffers and reports progress to the playback
 * thread. Chunks and signals travel in nodes through two lock-free queues, each shared by a sender
 * and a receiver. The renderer moves waiting chunks into its own ring, plays them in order under a
 * smoothed gain, and sends ChunkStarted, ChunkFinished and finally Drained. A played chunk's node
 * is reused for its ChunkFinished signal, so the sample buffer goes back with it. The control's
 * stop, gain and end values are read as atomics, without a lock.
 */
#include "voice/playback_renderer.h"

#include "base/log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace quorval {

namespace playback_detail {

// The queue is never without a node: with the stub in place, a push has a predecessor to link from
// even when nothing is queued.
NodeQueue::NodeQueue()
    : m_head(&m_stub)
    , m_tail(&m_stub)
{
}

// The ends share the queue through shared_ptr, so no push can be under way here and pop reaches
// every node left.
NodeQueue::~NodeQueue()
{
    while (Node* node = pop())
        delete node;
}

void NodeQueue::push(Node* node) noexcept
{
    node->next.store(nullptr, std::memory_order_relaxed);
    // The exchange gives each producer a different predecessor, which fixes the order of
    // concurrent pushes. Until the store below, the chain has a gap at previous, and pop sees a
    // null next there although m_head has moved on.
    Node* const previous = m_head.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
}

// For one consumer only, as m_tail is changed without synchronization. Null means empty or that a
// producer has not linked its node yet, so a caller may find a node on a later try. The node
// returned belongs to the caller.
Node* NodeQueue::pop() noexcept
{
    Node* tail = m_tail;
    Node* next = tail->next.load(std::memory_order_acquire);
    // The stub carries no data and is stepped over. With stub -> A -> B, m_tail moves to A, then
    // to B, and A is returned.
    if (tail == &m_stub) {
        if (next == nullptr)
            return nullptr;
        m_tail = next;
        tail = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
        m_tail = next;
        return tail;
    }
    // The tail is the last node: hand it out only once the stub stands
    // behind it, or a producer that has exchanged but not yet linked would
    // be cut off.
    if (tail != m_head.load(std::memory_order_acquire))
        return nullptr;
    // With A alone in the queue, this makes A -> stub, so A gets a successor that m_tail can move
    // to before A is given away.
    push(&m_stub);
    next = tail->next.load(std::memory_order_acquire);
    // next is the stub, or a node that another producer pushed just ahead of it; either can be the
    // new tail.
    if (next != nullptr) {
        m_tail = next;
        return tail;
    }
    // A producer came in between and has not linked yet. The tail stays where it is, and a later
    // pop finds the link.
    return nullptr;
}

} // namespace playback_detail

using playback_detail::Node;
using playback_detail::NodeQueue;

// False means the receiver is gone and the chunk was dropped. If the receiver goes just after the
// check, the node stays queued and the queue's destructor frees it.
bool PlaybackChunkSender::send(PlaybackChunk chunk) const
{
    if (!m_queue->receiver_alive.load(std::memory_order_acquire))
        return false;
    auto* node = new Node;
    node->chunk = std::move(chunk);
    m_queue->push(node);
    return true;
}

PlaybackChunkReceiver::~PlaybackChunkReceiver()
{
    if (m_queue)
        m_queue->receiver_alive.store(false, std::memory_order_release);
}

Node* PlaybackChunkReceiver::try_receive_node() noexcept
{
    return m_queue->pop();
}

std::pair<PlaybackChunkSender, PlaybackChunkReceiver> make_playback_chunk_queue()
{
    auto queue = std::make_shared<NodeQueue>();
    return { PlaybackChunkSender(queue), PlaybackChunkReceiver(queue) };
}

bool PlaybackSignalSender::send(PlaybackSignal signal) const
{
    if (!m_queue->receiver_alive.load(std::memory_order_acquire))
        return false;
    auto* node = new Node;
    node->signal = std::move(signal);
    m_queue->push(node);
    // Released after the push, so that a woken receiver normally finds the node already linked.
    m_queue->pushed.release();
    return true;
}

// Takes ownership of the node whatever the outcome: it is queued, or deleted here when the
// receiver is gone.
bool PlaybackSignalSender::send_node(Node* node) const
{
    if (!m_queue->receiver_alive.load(std::memory_order_acquire)) {
        delete node;
        return false;
    }
    m_queue->push(node);
    m_queue->pushed.release();
    return true;
}

PlaybackSignalReceiver::~PlaybackSignalReceiver()
{
    if (m_queue)
        m_queue->receiver_alive.store(false, std::memory_order_release);
}

namespace {

std::optional<PlaybackSignal> playback_take_signal(NodeQueue& queue)
{
    Node* const node = queue.pop();
    if (node == nullptr)
        return std::nullopt;
    PlaybackSignal signal = std::move(node->signal);
    delete node;
    return signal;
}

} // namespace

std::optional<PlaybackSignal> PlaybackSignalReceiver::try_receive()
{
    auto signal = playback_take_signal(*m_queue);
    // The count is raised just after the node is linked, so it may lag; a
    // token left over only makes a later wait look once more.
    if (signal)
        (void)m_queue->pushed.try_acquire();
    return signal;
}

std::optional<PlaybackSignal> PlaybackSignalReceiver::receive_for(std::chrono::milliseconds timeout)
{
    // Fixed once, so that going round the loop does not lengthen the wait.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto signal = try_receive())
            return signal;
        if (!m_queue->pushed.try_acquire_until(deadline))
            return try_receive();
        // The token is spent; its node is normally there now. It is not when
        // an earlier push is still half done, and then that push's token
        // wakes the next wait.
        if (auto signal = playback_take_signal(*m_queue))
            return signal;
    }
}

std::pair<PlaybackSignalSender, PlaybackSignalReceiver> make_playback_signal_queue()
{
    auto queue = std::make_shared<NodeQueue>();
    return { PlaybackSignalSender(queue), PlaybackSignalReceiver(queue) };
}

float playback_smoothing_coefficient(std::uint32_t sample_rate)
{
    float const rate = static_cast<float>(std::max<std::uint32_t>(sample_rate, 1));
    return 1.0F - std::exp(-1.0F / (rate * 0.03F));
}

namespace {

// Must not be zero: the ring grows by doubling and its indices are taken modulo its size.
constexpr std::size_t kPlaybackInitialChunkRoom = 8;

/// Truncation towards zero, saturating at the type's ends; not-a-number is 0.
template <class Int>
Int playback_saturate(float x)
{
    static_assert(std::is_signed_v<Int>);
    if (std::isnan(x))
        return 0;
    constexpr float kLimit = static_cast<float>(std::numeric_limits<Int>::max()) + 1.0F; // 2^(bits-1), exact
    // Converting a float outside the integer's range is undefined, so both ends are caught before
    // the cast. For 16 bits the limit is 32768: a full-scale 1.0 arrives as 32768 and gives 32767,
    // while -1.0 gives -32768.
    if (x >= kLimit)
        return std::numeric_limits<Int>::max();
    if (x <= -kLimit)
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(x);
}

// Unsigned formats rest at the middle of their range, the same value playback_convert gives for
// 0.0.
template <class Sample>
constexpr Sample playback_silence()
{
    if constexpr (std::is_same_v<Sample, std::uint8_t>)
        return 128;
    else if constexpr (std::is_same_v<Sample, std::uint16_t>)
        return 32768;
    else if constexpr (std::is_same_v<Sample, std::uint32_t>)
        return 2147483648U;
    else
        return Sample(0);
}

template <class Sample>
Sample playback_convert(float v)
{
    if constexpr (std::is_same_v<Sample, std::int8_t>) {
        return playback_saturate<std::int8_t>(v * 128.0F);
    } else if constexpr (std::is_same_v<Sample, std::int16_t>) {
        return playback_saturate<std::int16_t>(v * 32768.0F);
    } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
        return playback_saturate<std::int32_t>(v * 2147483648.0F);
    } else if constexpr (std::is_same_v<Sample, std::uint8_t>) {
        // Unsigned types go through the signed type of their width and are then shifted: 0.5
        // becomes 64 and then 192, -1.0 becomes -128 and then 0.
        return static_cast<std::uint8_t>(playback_convert<std::int8_t>(v) + 128);
    } else if constexpr (std::is_same_v<Sample, std::uint16_t>) {
        return static_cast<std::uint16_t>(playback_convert<std::int16_t>(v) + 32768);
    } else if constexpr (std::is_same_v<Sample, std::uint32_t>) {
        // Added in 64 bits, because the sum goes up to 4294967295 and would overflow a signed
        // 32-bit integer.
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(playback_convert<std::int32_t>(v)) + 2147483648LL);
    } else if constexpr (std::is_same_v<Sample, float>) {
        return v;
    } else {
        static_assert(std::is_same_v<Sample, double>);
        return static_cast<double>(v);
    }
}

} // namespace

// At least one channel is assumed, since render_frames steps by m_channels and would not advance
// with zero.
PlaybackRenderer::PlaybackRenderer(PlaybackChunkReceiver chunks, PlaybackSignalSender signals,
    std::shared_ptr<PlaybackControl> control, std::uint32_t sample_rate, std::size_t channels)
    : m_chunks(std::move(chunks))
    , m_signals(std::move(signals))
    , m_control(std::move(control))
    , m_ring(kPlaybackInitialChunkRoom, nullptr)
    , m_smoothing(playback_smoothing_coefficient(sample_rate))
    , m_channels(std::max<std::size_t>(channels, 1))
{
}

// Frees the nodes already moved into the ring; those still in the queue are freed by the queue
// itself.
PlaybackRenderer::~PlaybackRenderer()
{
    while (m_count > 0) {
        delete m_ring[m_front];
        pop_front();
    }
}

void PlaybackRenderer::push_back(Node* node)
{
    if (m_count == m_ring.size()) {
        std::vector<Node*> grown(m_ring.size() * 2, nullptr);
        // Copied in playing order from the front. With 8 slots and the front at 3, slots 3 to 7
        // and then 0 to 2 land in 0 to 7, so the front restarts at 0.
        for (std::size_t i = 0; i < m_count; ++i)
            grown[i] = m_ring[(m_front + i) % m_ring.size()];
        m_ring = std::move(grown);
        m_front = 0;
    }
    m_ring[(m_front + m_count) % m_ring.size()] = node;
    ++m_count;
}

// Only forgets the node; the caller still owns it and must delete it or pass it on. The ring must
// not be empty.
void PlaybackRenderer::pop_front()
{
    m_ring[m_front] = nullptr;
    m_front = (m_front + 1) % m_ring.size();
    --m_count;
}

void PlaybackRenderer::take_waiting_chunks()
{
    while (Node* node = m_chunks.try_receive_node())
        push_back(node);
}

// Gives one mono sample, or 0.0 when nothing is there to play. The loop passes over used-up
// chunks, so the next chunk follows without a gap; an empty chunk still sends both its started and
// finished signals.
float PlaybackRenderer::next_sample()
{
    while (m_count > 0) {
        Node* const front = m_ring[m_front];
        if (!m_front_started) {
            m_front_started = true;
            (void)m_signals.send(PlaybackSignal { PlaybackSignal::ChunkStarted { front->chunk.seq } });
        }
        if (m_position < front->chunk.samples.size())
            return front->chunk.samples[m_position++];
        // Taken out of the ring before the node is sent, because after send_node it belongs to the
        // receiver or is already deleted.
        pop_front();
        m_position = 0;
        m_front_started = false;
        // The chunk's own node carries its buffer back: nothing is allocated
        // or released here unless the playback thread is gone.
        front->signal.kind = PlaybackSignal::ChunkFinished { std::move(front->chunk.samples), front->chunk.seq };
        (void)m_signals.send_node(front);
    }
    if (!m_drained_sent && m_control->end.load(std::memory_order_acquire)) {
        // A chunk sent just before the end flag may have missed this
        // buffer's first look at the queue; it still plays before Drained.
        if (Node* late = m_chunks.try_receive_node()) {
            push_back(late);
            // This frame stays silent, and the late chunk starts with the next one.
            return 0.0F;
        }
        // Nothing here clears this again, so Drained is sent at most once.
        m_drained_sent = true;
        (void)m_signals.send(PlaybackSignal { PlaybackSignal::Drained {} });
    }
    return 0.0F;
}

template <class Sample>
void PlaybackRenderer::render_frames(std::span<Sample> buffer)
{
    // A stop silences the whole buffer and leaves ring, position and gain as they are, with no
    // signal sent.
    if (m_control->stop.load(std::memory_order_acquire)) {
        std::fill(buffer.begin(), buffer.end(), playback_silence<Sample>());
        return;
    }
    take_waiting_chunks();
    // Read once per buffer; m_current_gain then approaches it frame by frame, so a volume change
    // does not jump audibly.
    float const target = m_control->gain.load(std::memory_order_relaxed);
    for (std::size_t start = 0; start < buffer.size(); start += m_channels) {
        float const s = next_sample();
        m_current_gain = m_current_gain + (target - m_current_gain) * m_smoothing;
        float const v = m_current_gain * s;
        Sample const out = playback_convert<Sample>(v);
        // The last frame may be cut short: 5 slots with 2 channels are filled as 2, 2 and 1, and
        // nothing is written past the end.
        std::size_t const width = std::min(m_channels, buffer.size() - start);
        std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(start), width, out);
    }
}

// The template is defined only in this source file, so these overloads are what makes it available
// for each sample type.
void PlaybackRenderer::render(std::span<std::int8_t> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<std::int16_t> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<std::int32_t> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<std::uint8_t> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<std::uint16_t> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<std::uint32_t> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<float> buffer) { render_frames(buffer); }
void PlaybackRenderer::render(std::span<double> buffer) { render_frames(buffer); }

// Only the loss of the device is reported to the playback side as Failed; other stream errors are
// just logged.
void on_output_stream_error(PlaybackSignalSender const& signals, audio::StreamError const& error)
{
    if (error.kind == audio::StreamErrorKind::DeviceNotAvailable) {
        (void)signals.send(PlaybackSignal { PlaybackSignal::Failed { "The audio output device was disconnected." } });
        return;
    }
    log::warn("voice", "output stream error: " + std::string(error.text));
}

} // namespace quorval
