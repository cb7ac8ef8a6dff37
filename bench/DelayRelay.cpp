// Moves every frame between two network interfaces after a fixed delay, as a long line does: the
// link part of bench/run puts it between the client's and the server's network namespaces, where
// the kernel has no netem to delay frames itself.
//
//   varn_delay_relay INTERFACE-A INTERFACE-B ONE-WAY-DELAY-MS
//
// Runs until it is killed. Linux only (packet sockets); needs CAP_NET_RAW.
//
// Frames are read and written with their virtio-net header, so that a TCP segment the sender
// left for the device to cut up and checksum (veth passes these on whole) crosses as it is and is
// finished by the kernel on the far side, rather than being refused as too large or arriving with
// a checksum never filled in.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "varn_delay_relay: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A packet socket bound to one interface, seeing only the frames that arrive on it (not those
// this program sends out of it).
int openInterface(const char *name)
{
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        fail("packet socket");
    const int on = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0)
        fail(std::string("virtio-net headers on ") + name);
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0)
        fail(std::string("ignoring outgoing frames on ") + name);
    // Room for a window's worth of frames, so that bursts wait here rather than being dropped.
    const int buffer = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = int(if_nametoindex(name));
    if (address.sll_ifindex == 0)
        fail(std::string("interface ") + name);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail(std::string("binding to ") + name);
    return fd;
}

struct Frame
{
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction: every frame read from `from` is written to `to` once `delay` has passed since it
// arrived, in the order they arrived.
void relay(int from, int to, Clock::duration delay)
{
    std::deque<Frame> waiting;
    // A virtio-net header and the largest segment a device may be handed whole.
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        timespec wait{1, 0};
        if (!waiting.empty()) {
            const auto left = std::max(Clock::duration::zero(), waiting.front().due - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        }
        pollfd readable{from, POLLIN, 0};
        if (ppoll(&readable, 1, &wait, nullptr) < 0 && errno != EINTR)
            fail("waiting for frames");
        for (;;) {
            const ssize_t size = recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                fail("reading a frame");
            }
            waiting.push_back({Clock::now() + delay, {buffer.begin(), buffer.begin() + size}});
        }
        const auto now = Clock::now();
        while (!waiting.empty() && waiting.front().due <= now) {
            const std::vector<char> &bytes = waiting.front().bytes;
            // A frame the far side cannot take now is lost, as on a real line.
            if (send(to, bytes.data(), bytes.size(), 0) < 0 && errno != ENOBUFS && errno != EAGAIN)
                fail("writing a frame");
            waiting.pop_front();
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: varn_delay_relay INTERFACE-A INTERFACE-B ONE-WAY-DELAY-MS\n");
        return 2;
    }
    const int a = openInterface(argv[1]);
    const int b = openInterface(argv[2]);
    const auto delay = std::chrono::microseconds(std::llround(std::atof(argv[3]) * 1000));
    // Ahead of the builds and benchmarks that share the machine, so that a frame leaves when it
    // is due and not when a core comes free; both directions inherit it.
    const sched_param priority{sched_get_priority_min(SCHED_FIFO) + 10};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
        std::fprintf(stderr, "varn_delay_relay: running without real-time priority: %s\n",
                     std::strerror(errno));
    std::thread backward(relay, b, a, delay);
    relay(a, b, delay);
}
