// SPDX-License-Identifier: MIT
// A host whose standard error is a console on the device: its stream buffer
// sends every message through the link, the library's own messages too.
//
//   consoleOnDevice DEVICE CHUNKS
//
// The callback throws on the first chunk, so the library reports that on
// standard error, that is, through sendData from inside its own message.
// The host prints "callbacks: N" once CHUNKS chunks have come (or after a
// minute) and returns 0 when all came.
#include <padLink/padLinkDriver.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <thread>

namespace {

class ConsoleOnDevice : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override
    {
        sendData(text, static_cast<int>(size));
        return size;
    }
    int_type overflow(int_type character) override
    {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            const char byte = traits_type::to_char_type(character);
            sendData(&byte, 1);
        }
        return traits_type::not_eof(character);
    }
};

std::atomic<int> callbacks{0};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int expected = std::atoi(argv[2]);
    ConsoleOnDevice console;
    std::streambuf* const ownError = std::cerr.rdbuf(&console);
    registerRecDataCallback([](const char*, int) {
        if (callbacks.fetch_add(1) == 0)
            throw std::runtime_error("first chunk refused");
    });
    setSerialName(argv[1]);
    startPadLink();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (callbacks.load() < expected && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopPadLink();
    unrigsterRecDataCallback(0);
    std::cerr.rdbuf(ownError);
    std::cout << "\ncallbacks: " << callbacks.load() << std::endl;
    return callbacks.load() >= expected ? 0 : 1;
}
