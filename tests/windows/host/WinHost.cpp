// A small Windows host for the built module, run under Wine by the windows tests. It uses only the
// VST3 SDK's interfaces, as a DAW does:
//   check  MODULE            factory, classes, component, buses, layouts, bit-exact pass-through,
//                            clean shut-down and unload
//   editor MODULE [BMP]      the controller's view attached to a window of ours (needs a display)
//   feed   MODULE options    keeps one or two components processing the known signal in real time
//                            while a Linux client listens; see runFeed for its options and commands
//   pagetext WORDS SECONDS   the texts another program's window shows (an installer's page), then
//                            ends that program

// Winsock before windows.h (HostSupport.h), which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include "HostSupport.h"

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

using namespace Steinberg;
using namespace winhost;

namespace
{
    const unsigned char kComponentId[16] = { 0x01, 0xEF, 0xCD, 0xAB, 0x82, 0x91, 0xEB, 0xFA, 'V', 'l', 'm', 'r', 'V', 'm', 'L', 'k' };
    const unsigned char kControllerId[16] = { 0x01, 0xEF, 0xCD, 0xAB, 0x34, 0x12, 0xCD, 0xAB, 'V', 'l', 'm', 'r', 'V', 'm', 'L', 'k' };

    std::wstring widen (const std::string& s)
    {
        return std::wstring (s.begin(), s.end());
    }

    std::string hex (const void* bytes, size_t size)
    {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        for (size_t i = 0; i < size; ++i)
        {
            const auto b = static_cast<const unsigned char*> (bytes)[i];
            out += digits[b >> 4];
            out += digits[b & 15];
            out += ' ';
        }
        return out;
    }

    bool expectId (Checks& checks, const TUID actual, const unsigned char (&expected)[16], const std::string& what)
    {
        return checks.expectEqual (hex (actual, 16), hex (expected, 16), what);
    }

    //==============================================================================
    void checkFactory (Checks& checks, IPluginFactory& factory)
    {
        checks.section ("factory information");
        PFactoryInfo info {};
        // The 0x55 fill also makes vendor hold no zero byte unless the factory writes one, so the
        // string comparison below cannot match an untouched field.
        std::memset ((void*) &info, 0x55, sizeof (info));   // so that unwritten fields cannot pass as empty
        checks.expectEqual (factory.getFactoryInfo (&info), kResultOk, "getFactoryInfo");
        checks.expectEqual (std::string (info.vendor), VELMORINE_COMPANY_NAME, "vendor");
        // Only the first character is read: a zero there shows the plug-in wrote an empty string
        // over the fill, whatever follows it.
        checks.expectEqual ((int) info.url[0], 0, "url is an empty string");
        checks.expectEqual ((int) info.email[0], 0, "email is an empty string");
        checks.expectEqual (info.flags, 16, "flags (kUnicode)");

        checks.section ("classes");
        checks.expectEqual (factory.countClasses(), 2, "countClasses");

        // Each successful queryInterface adds a reference, which the two releases at the end of
        // the function give back.
        IPluginFactory2* factory2 = nullptr;
        IPluginFactory3* factory3 = nullptr;
        checks.expectEqual (factory.queryInterface (IPluginFactory2_iid, (void**) &factory2), kResultOk, "IPluginFactory2");
        checks.expectEqual (factory.queryInterface (IPluginFactory3_iid, (void**) &factory3), kResultOk, "IPluginFactory3");

        // The per-class loop needs both extended interfaces, so without either the function stops
        // once the failed queries are recorded.
        if (factory2 == nullptr || factory3 == nullptr)
            return;

        struct Expected
        {
            const char* category;
            // A reference to one of the file's 16-byte id arrays, so the table below binds to
            // kComponentId and kControllerId without copying them.
            const unsigned char (&id)[16];
        };
        const Expected classes[] = { { "Audio Module Class", kComponentId }, { "Component Controller Class", kControllerId } };

        // Index 0 must be the processing component and index 1 the controller, so the order of
        // classes is part of what is checked.
        for (int32 i = 0; i < 2; ++i)
        {
            const auto& expected = classes[i];
            const auto tag = "class " + std::to_string (i) + " ";

            PClassInfo basic {};
            checks.expectEqual (factory.getClassInfo (i, &basic), kResultOk, tag + "getClassInfo");
            expectId (checks, basic.cid, expected.id, tag + "PClassInfo cid");
            checks.expectEqual (std::string (basic.category), expected.category, tag + "PClassInfo category");
            checks.expectEqual (std::string (basic.name), VELMORINE_PRODUCT_NAME, tag + "PClassInfo name");
            // 0x7FFFFFFF, the largest int32; the same cardinality is required of all three info
            // records of each class.
            checks.expectEqual (basic.cardinality, 0x7FFFFFFF, tag + "PClassInfo cardinality");

            PClassInfo2 info {};
            checks.expectEqual (factory2->getClassInfo2 (i, &info), kResultOk, tag + "getClassInfo2");
            expectId (checks, info.cid, expected.id, tag + "PClassInfo2 cid");
            checks.expectEqual (info.cardinality, 0x7FFFFFFF, tag + "PClassInfo2 cardinality");
            checks.expectEqual (std::string (info.category), expected.category, tag + "PClassInfo2 category");
            checks.expectEqual (std::string (info.name), VELMORINE_PRODUCT_NAME, tag + "PClassInfo2 name");
            checks.expectEqual (info.classFlags, 0u, tag + "PClassInfo2 classFlags");
            checks.expectEqual (std::string (info.subCategories), "Fx|Tools", tag + "PClassInfo2 subCategories");
            checks.expectEqual (std::string (info.vendor), VELMORINE_COMPANY_NAME, tag + "PClassInfo2 vendor");
            checks.expectEqual (std::string (info.version), VELMORINE_VERSION, tag + "PClassInfo2 version");
            checks.expectEqual (std::string (info.sdkVersion), kVstVersionString, tag + "PClassInfo2 sdkVersion");

            PClassInfoW wide {};
            checks.expectEqual (factory3->getClassInfoUnicode (i, &wide), kResultOk, tag + "getClassInfoUnicode");
            expectId (checks, wide.cid, expected.id, tag + "PClassInfoW cid");
            checks.expectEqual (wide.cardinality, 0x7FFFFFFF, tag + "PClassInfoW cardinality");
            checks.expectEqual (std::string (wide.category), expected.category, tag + "PClassInfoW category");
            // The wide record keeps name, vendor, version and sdkVersion as UTF-16, so fromUtf16
            // converts them before comparing, while category and subCategories stay 8-bit strings
            // and compare directly.
            checks.expectEqual (fromUtf16 (wide.name), VELMORINE_PRODUCT_NAME, tag + "PClassInfoW name");
            checks.expectEqual (wide.classFlags, 0u, tag + "PClassInfoW classFlags");
            checks.expectEqual (std::string (wide.subCategories), "Fx|Tools", tag + "PClassInfoW subCategories");
            checks.expectEqual (fromUtf16 (wide.vendor), VELMORINE_COMPANY_NAME, tag + "PClassInfoW vendor");
            checks.expectEqual (fromUtf16 (wide.version), VELMORINE_VERSION, tag + "PClassInfoW version");
            checks.expectEqual (fromUtf16 (wide.sdkVersion), kVstVersionString, tag + "PClassInfoW sdkVersion");
        }

        factory2->release();
        factory3->release();
    }

    void checkBuses (Checks& checks, Vst::IComponent& component)
    {
        // Exactly one audio bus is wanted in each direction and no event buses, so bus index 0 is
        // the only one queried below.
        checks.section ("buses");
        checks.expectEqual (component.getBusCount (Vst::kAudio, Vst::kInput), 1, "audio inputs");
        checks.expectEqual (component.getBusCount (Vst::kAudio, Vst::kOutput), 1, "audio outputs");
        checks.expectEqual (component.getBusCount (Vst::kEvent, Vst::kInput), 0, "event inputs (no MIDI)");
        checks.expectEqual (component.getBusCount (Vst::kEvent, Vst::kOutput), 0, "event outputs (no MIDI)");

        struct Expected
        {
            Vst::BusDirection direction;
            const char* name;
        };
        // The loop runs over a braced list of two Expected values, input first, then output.
        for (const auto& bus : { Expected { Vst::kInput, "Input" }, Expected { Vst::kOutput, "Output" } })
        {
            Vst::BusInfo info {};
            const auto tag = std::string (bus.name) + " bus ";
            checks.expectEqual (component.getBusInfo (Vst::kAudio, bus.direction, 0, info), kResultOk, tag + "getBusInfo");
            checks.expectEqual (fromUtf16 (info.name), bus.name, tag + "name");
            checks.expectEqual (info.channelCount, 2, tag + "channels");
            checks.expectEqual (info.mediaType, (int32) Vst::kAudio, tag + "media type");
            checks.expectEqual (info.busType, (int32) Vst::kMain, tag + "bus type");
            // Only the kDefaultActive bit is tested, so other flag bits may be set without
            // failing.
            checks.expect ((info.flags & Vst::BusInfo::kDefaultActive) != 0, tag + "is active by default");
        }
    }

    void checkLayouts (Checks& checks, Instance& instance)
    {
        // Five input/output pairs go through instance.setLayout, and then the processor's own
        // arrangements are read back; only matching mono or matching stereo pairs are expected to
        // be accepted.
        checks.section ("layouts");
        using namespace Vst::SpeakerArr;

        struct Case
        {
            const char* name;
            Vst::SpeakerArrangement in, out;
            bool accepted;
        };
        const Case cases[] = {
            { "stereo in, stereo out", kStereo, kStereo, true },
            { "mono in, mono out", kMono, kMono, true },
            { "stereo in, mono out", kStereo, kMono, false },
            { "mono in, stereo out", kMono, kStereo, false },
            { "5.1 in, 5.1 out", k51, k51, false },
        };

        for (const auto& c : cases)
        {
            const auto result = instance.setLayout (c.in, c.out);
            checks.expectEqual (result, c.accepted ? kResultTrue : kResultFalse, std::string (c.name) + ": setBusArrangements");

            // After a refusal the plug-in reports the supported layout it chose instead, which the
            // host then adopts: equal sides, mono or stereo.
            Vst::SpeakerArrangement in = 0, out = 0;
            checks.expectEqual (instance.processor->getBusArrangement (Vst::kInput, 0, in), kResultTrue, std::string (c.name) + ": input arrangement");
            checks.expectEqual (instance.processor->getBusArrangement (Vst::kOutput, 0, out), kResultTrue, std::string (c.name) + ": output arrangement");

            // An accepted pair must read back exactly as requested. A refused pair only has to
            // come back as some matching mono or stereo pair, e.g. after "stereo in, mono out"
            // both kMono/kMono and kStereo/kStereo pass.
            if (c.accepted)
            {
                checks.expectEqual (in, c.in, std::string (c.name) + ": input arrangement afterwards");
                checks.expectEqual (out, c.out, std::string (c.name) + ": output arrangement afterwards");
            }
            else
            {
                checks.expect (in == out && (in == kMono || in == kStereo),
                               std::string (c.name) + ": the arrangement afterwards is a supported one, not the refused one");
            }
        }
    }

    void checkPassThrough (Checks& checks, Instance& instance)
    {
        // Three cases vary channel count, sample rate, maximum block and buffer layout, and every
        // block's result must equal the generated input bit for bit.
        checks.section ("processing");

        struct Case
        {
            const char* name;
            int channels;
            double rate;
            int maxBlock;
            std::vector<int> blocks;
            bool inPlace;
        };
        // The block lists mix the maximum with odd and tiny sizes (1, 3, 37, 511) so that block
        // boundaries fall on irregular frames; no block exceeds its case's maxBlock, e.g. 512 in
        // the first case.
        const Case cases[] = {
            { "stereo 48 kHz, separate buffers", 2, 48000.0, 512, { 512, 1, 256, 511, 37 }, false },
            { "mono 44.1 kHz, separate buffers", 1, 44100.0, 256, { 256, 128, 3 }, false },
            { "stereo 96 kHz, in place", 2, 96000.0, 128, { 128, 64, 127 }, true },
        };

        for (const auto& c : cases)
        {
            std::string error;

            // A case whose start fails is recorded and skipped, and the loop moves to the next
            // one.
            if (! checks.expect (instance.start (c.channels, c.rate, c.maxBlock, error), std::string (c.name) + ": start: " + error))
                continue;

            // frame counts samples across blocks, so the generated signal continues over block
            // boundaries: in the first case the third block starts at frame 513.
            long long frame = 0;
            int blocksExact = 0;

            for (const auto n : c.blocks)
            {
                for (int c2 = 0; c2 < c.channels; ++c2)
                {
                    for (int i = 0; i < n; ++i)
                    {
                        // Channel 0 takes leftSample and channel 1 takes rightSample with variant
                        // 0; a mono case writes only the left signal.
                        instance.input[(size_t) c2][(size_t) i] = c2 == 0 ? leftSample (frame + i) : rightSample (frame + i, 0);
                        instance.output[(size_t) c2][(size_t) i] = 12345.0f;   // anything the plug-in leaves shows
                    }
                }

                // The block's first frame goes in as the position, and the second argument is the
                // flag runFeed fills from its playing option, here true.
                checks.expect (instance.process (n, true, frame, c.inPlace), std::string (c.name) + ": process returned an error");

                bool exact = true;

                for (int c2 = 0; c2 < c.channels; ++c2)
                {
                    // In place, the result is expected in the input buffers, so those are the ones
                    // compared.
                    const auto& result = c.inPlace ? instance.input[(size_t) c2] : instance.output[(size_t) c2];

                    for (int i = 0; i < n; ++i)
                    {
                        const auto expected = c2 == 0 ? leftSample (frame + i) : rightSample (frame + i, 0);
                        // memcmp compares bit patterns, so it is stricter than ==: -0.0 against
                        // 0.0, or a NaN with other bits, counts as a difference.
                        exact = exact && std::memcmp (&result[(size_t) i], &expected, sizeof (float)) == 0;
                    }
                }

                // A block counts only if every sample of every channel matched, and the final
                // check wants all of them, e.g. 5 of 5 in the first case.
                blocksExact += exact ? 1 : 0;
                frame += n;
            }

            checks.expectEqual (blocksExact, (int) c.blocks.size(), std::string (c.name) + ": blocks passed through bit for bit");
            // The instance is stopped after each case, so the next case starts it with its own
            // channel count, rate and block size.
            instance.stop();
        }
    }

    int runCheck (const std::string& modulePath)
    {
        // The steps run in order: load, the factory's reference counts, the factory's info,
        // component creation, the controller id, buses, layouts, processing, shut-down and unload.
        // Loading, keepFactory or create failing returns early, and the exit code is whatever
        // checks.finish() returns.
        Checks checks;
        HostContext host;
        LoadedModule module;
        std::string error;

        checks.section ("module");
        if (! checks.expect (module.load (widen (modulePath), error), "LoadLibrary, InitDll: " + error))
            return checks.finish();

        // Each call hands the caller a factory holding one reference, the caller's: add one, then
        // both releases free it, and the next call makes another.
        for (int round = 0; round < 3; ++round)
        {
            auto* factory = module.getFactory();
            if (! checks.expect (factory != nullptr, "GetPluginFactory returns a factory"))
                break;
            // If the factory is null, break ends the rounds before any call goes through a null
            // pointer.
            checks.expectEqual (factory->addRef(), 2u, "a fresh factory's count after addRef");
            checks.expectEqual (factory->release(), 1u, "after one release");
            checks.expectEqual (factory->release(), 0u, "after the caller's release");
        }

        // keepFactory obtains the factory kept in module.factory for the rest of the run, after
        // the three rounds have freed theirs.
        if (! checks.expect (module.keepFactory (error), error))
            return checks.finish();

        checkFactory (checks, *module.factory);

        checks.section ("component");
        Instance instance;
        if (! checks.expect (instance.create (*module.factory, kComponentId, &host, error), error))
            return checks.finish();

        TUID controllerId {};
        checks.expectEqual (instance.component->getControllerClassId (controllerId), kResultOk, "getControllerClassId");
        expectId (checks, controllerId, kControllerId, "the controller class named by the component");

        checkBuses (checks, *instance.component);
        checkLayouts (checks, instance);
        checkPassThrough (checks, instance);

        checks.section ("shut-down");
        // One expectation covers both terminate and the final release, as its message says.
        checks.expect (instance.shutDown(), "terminate succeeds and the last release frees the component");
        checks.expect (module.unload(), "ExitDll returns true and FreeLibrary succeeds");
        // GetModuleHandleW finds a loaded module by file name, so this finds the module only if
        // its file is named after the product with ".vst3"; a null result means no copy of it
        // stays loaded in this process.
        checks.expect (GetModuleHandleW (widen (std::string (VELMORINE_PRODUCT_NAME) + ".vst3").c_str()) == nullptr, "the module is unloaded after FreeLibrary");
        return checks.finish();
    }

    //==============================================================================
    LRESULT CALLBACK parentWindowProc (HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // Every message gets the default handling, since this window only serves as a visible
        // parent for the editor.
        return DefWindowProcW (hwnd, message, wParam, lParam);
    }

    void pumpMessages (int milliseconds)
    {
        // GetTickCount64 counts milliseconds in 64 bits, so the deadline does not wrap around.
        const auto end = GetTickCount64() + (ULONGLONG) milliseconds;

        // Each pass drains every message waiting for this thread, then sleeps 10 ms, so the wait
        // lasts at least the given time and may overrun by about one sleep plus dispatch.
        while (GetTickCount64() < end)
        {
            MSG message;
            while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage (&message);
                DispatchMessageW (&message);
            }
            Sleep (10);
        }
    }

    // The window's pixels as 32-bit BGRX rows, top row first, read back from the screen.
    std::vector<std::uint32_t> capture (HWND window, int width, int height, const std::string& bmpPath)
    {
        // One value per pixel: 340 by 130 gives 44,200 entries.
        std::vector<std::uint32_t> pixels ((size_t) (width * height));
        HDC source = GetDC (window);
        HDC memory = CreateCompatibleDC (source);
        HBITMAP bitmap = CreateCompatibleBitmap (source, width, height);
        auto* old = SelectObject (memory, bitmap);
        // BitBlt copies what the window's device context shows at this moment, so another window
        // covering it would be captured instead.
        BitBlt (memory, 0, 0, width, height, source, 0, 0, SRCCOPY);
        // The bitmap is deselected before GetDIBits, which needs a bitmap that is not selected
        // into a device context.
        SelectObject (memory, old);

        BITMAPINFO info {};
        info.bmiHeader.biSize = sizeof (BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height asks for a top-down layout, so row 0 is the top row and pixel (x, y)
        // sits at index y * width + x.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        GetDIBits (memory, bitmap, 0, (UINT) height, pixels.data(), &info, DIB_RGB_COLORS);

        DeleteObject (bitmap);
        DeleteDC (memory);
        ReleaseDC (window, source);

        if (! bmpPath.empty())
        {
            BITMAPFILEHEADER file {};
            // The BMP signature: the letters "BM" as a little-endian 16-bit value.
            file.bfType = 0x4D42;
            // The pixels follow the two headers directly; 32-bit rows need no padding, and the
            // negative height keeps the file top-down as well.
            file.bfOffBits = sizeof (BITMAPFILEHEADER) + sizeof (BITMAPINFOHEADER);
            // For 340 by 130 the size is 14 + 40 + 176,800 = 176,854 bytes.
            file.bfSize = file.bfOffBits + (DWORD) (pixels.size() * 4);
            std::ofstream out (bmpPath, std::ios::binary);
            out.write (reinterpret_cast<const char*> (&file), sizeof (file));
            out.write (reinterpret_cast<const char*> (&info.bmiHeader), sizeof (info.bmiHeader));
            out.write (reinterpret_cast<const char*> (pixels.data()), (std::streamsize) (pixels.size() * 4));
        }

        return pixels;
    }

    // How many pixels of a box have a colour (0xRRGGBB, as the capture holds it), give or take the
    // edges' antialiasing.
    int pixelsOfColour (const std::vector<std::uint32_t>& pixels, int width, int x0, int y0, int w, int h, std::uint32_t rgb)
    {
        int count = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
            {
                // The caller keeps the box inside the image, since the index is not checked
                // against the vector's size.
                const auto p = pixels[(size_t) (y * width + x)];
                bool alike = true;
                // Each of the three low bytes must lie within 8 of the target's, and the top byte
                // is ignored. A BGRX pixel read as a uint32 has blue in its low byte, like
                // 0xRRGGBB, so 0xfbbf24 accepts 0x00f8c020 (off by 3, 1 and 4).
                for (int shift = 0; shift < 24; shift += 8)
                    alike = alike && std::abs ((int) ((p >> shift) & 0xFFu) - (int) ((rgb >> shift) & 0xFFu)) <= 8;
                count += alike ? 1 : 0;
            }
        return count;
    }

    // A client of our own on the plug-in's port, as the app connects: the upgrade request, then the
    // answer's head. INVALID_SOCKET when the plug-in cannot be reached or does not switch protocols.
    SOCKET connectClient (Checks& checks)
    {
        SOCKET s = socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (47800);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // The 5-second receive timeout makes recv fail on a silent server instead of leaving the
        // test hanging.
        DWORD timeoutMs = 5000;
        setsockopt (s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*> (&timeoutMs), sizeof (timeoutMs));

        if (! checks.expect (connect (s, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0, "a client connects to 127.0.0.1:47800"))
        {
            closesocket (s);
            return INVALID_SOCKET;
        }

        // A minimal WebSocket upgrade request with a fixed key; only the answer's status line is
        // checked, not its accept header.
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47800\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send (s, request.data(), (int) request.size(), 0);

        std::string head;
        char c = 0;
        // Bytes are read one at a time so nothing beyond the head's blank line is taken. Reading
        // stops at that blank line, at 4096 bytes, or when recv returns 0 or fails, the timeout
        // included.
        while (head.find ("\r\n\r\n") == std::string::npos && head.size() < 4096 && recv (s, &c, 1, 0) == 1)
            head += c;

        // rfind from position 0 tests for a prefix, and the message shows only the status line, up
        // to the first carriage return.
        if (! checks.expect (head.rfind ("HTTP/1.1 101", 0) == 0, "the plug-in switches protocols for the client: " + head.substr (0, head.find ('\r'))))
        {
            closesocket (s);
            return INVALID_SOCKET;
        }

        return s;
    }

    int runEditor (const std::string& modulePath, const std::string& bmpPath)
    {
        // Component and controller are built and connected the way a host does it, and the
        // editor's view is attached to a window made here. Its size and drawing are checked from
        // screen captures, then its status dot is watched while a WebSocket client connects and
        // leaves, and everything is torn down in reverse order.
        Checks checks;
        HostContext host;
        LoadedModule module;
        std::string error;

        checks.section ("controller");
        if (! checks.expect (module.load (widen (modulePath), error) && module.keepFactory (error), "LoadLibrary, InitDll, GetPluginFactory: " + error))
            return checks.finish();

        Instance instance;
        if (! checks.expect (instance.create (*module.factory, kComponentId, &host, error), error))
            return checks.finish();

        TUID controllerId {};
        // The controller class comes from the component's answer, not from the kControllerId
        // constant, so the editor is made from whatever class the component names.
        instance.component->getControllerClassId (controllerId);
        Vst::IEditController* controller = nullptr;
        checks.expectEqual (module.factory->createInstance (controllerId, Vst::IEditController_iid, (void**) &controller), kResultOk,
                            "createInstance of the controller class");
        if (controller == nullptr)
            return checks.finish();

        checks.expectEqual (controller->initialize (&host), kResultOk, "the controller's initialize");

        // The host connects component and controller both ways, as DAWs do.
        Vst::IConnectionPoint* componentPoint = nullptr;
        Vst::IConnectionPoint* controllerPoint = nullptr;
        instance.component->queryInterface (Vst::IConnectionPoint_iid, (void**) &componentPoint);
        controller->queryInterface (Vst::IConnectionPoint_iid, (void**) &controllerPoint);
        if (! checks.expect (componentPoint != nullptr && controllerPoint != nullptr, "both are connection points"))
            return checks.finish();

        checks.expectEqual (componentPoint->connect (controllerPoint), kResultOk, "connect the component to the controller");
        checks.expectEqual (controllerPoint->connect (componentPoint), kResultOk, "connect the controller to the component");

        checks.section ("view");
        IPlugView* view = controller->createView (Vst::ViewType::kEditor);
        if (! checks.expect (view != nullptr, "createView (\"editor\") makes a view"))
            return checks.finish();

        checks.expectEqual (view->isPlatformTypeSupported (kPlatformTypeHWND), kResultTrue, "HWND is supported");

        WNDCLASSW windowClass {};
        windowClass.lpfnWndProc = parentWindowProc;
        windowClass.hInstance = GetModuleHandleW (nullptr);
        windowClass.lpszClassName = L"VelmorineTestHostWindow";
        // A white background means an editor that never paints shows white at the sampled pixel,
        // not the panel colour expected below.
        windowClass.hbrBackground = (HBRUSH) GetStockObject (WHITE_BRUSH);
        // The result is not checked here; a failed registration shows up as CreateWindowExW
        // returning null.
        RegisterClassW (&windowClass);
        HWND parent = CreateWindowExW (0, windowClass.lpszClassName, L"Velmorine test host", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                       0, 0, 600, 400, nullptr, nullptr, windowClass.hInstance, nullptr);
        if (! checks.expect (parent != nullptr, "the host's window exists"))
            return checks.finish();

        checks.expectEqual (view->attached (parent, kPlatformTypeHWND), kResultOk, "attached to the host's window");

        ViewRect size {};
        checks.expectEqual (view->getSize (&size), kResultOk, "getSize");
        checks.expectEqual (size.getWidth(), 340, "view width");
        checks.expectEqual (size.getHeight(), 130, "view height");

        // Time for the editor to create and paint its child window. Its messages are dispatched
        // only because this thread pumps them.
        pumpMessages (1500);

        // Only the first child window is examined, so the editor's window must be the parent's
        // first child.
        HWND child = GetWindow (parent, GW_CHILD);
        if (checks.expect (child != nullptr, "the editor made a child window in ours"))
        {
            RECT client {};
            GetClientRect (child, &client);
            checks.expectEqual (client.right - client.left, 340, "child window width");
            checks.expectEqual (client.bottom - client.top, 130, "child window height");
            checks.expect (IsWindowVisible (child) != 0, "the child window is visible");

            // Drawn, not just sized: the panel's background colour, and the light title text.
            const auto pixels = capture (child, 340, 130, bmpPath);
            // This is pixel (4, 4). The mask drops the unused top byte, and the expected value is
            // written in the stored B, G, R order.
            checks.expectEqual (pixels[(size_t) (4 * 340 + 4)] & 0xFFFFFFu, 0x111113u, "background pixel (BGR)");
            int lightTitlePixels = 0;
            // The box covers x 16 to 199 and y 16 to 39, and a pixel counts as light when its low
            // (blue) byte exceeds 0xC0; more than 50 such pixels count as drawn text.
            for (int y = 16; y < 40; ++y)
                for (int x = 16; x < 200; ++x)
                    lightTitlePixels += (pixels[(size_t) (y * 340 + x)] & 0xFFu) > 0xC0 ? 1 : 0;
            checks.expect (lightTitlePixels > 50, "the title is drawn (" + std::to_string (lightTitlePixels) + " light pixels)");

            // The window follows the link by itself: nothing from outside asks it to repaint, yet
            // its status dot (10 by 10 at 17, 58) turns green while a client is connected and back
            // to amber when it has left.
            checks.section ("redraw");
            constexpr std::uint32_t amber = 0xfbbf24, green = 0x22c55e;
            // Each call takes a fresh capture, so the number in a message comes from a second
            // capture taken just after the one that was checked.
            const auto dot = [&] (std::uint32_t rgb) { return pixelsOfColour (capture (child, 340, 130, {}), 340, 17, 58, 10, 10, rgb); };
            // At least 40 of the dot's 100 pixels must match, which leaves room for antialiased
            // edges.
            checks.expect (dot (amber) > 40, "waiting: the dot is amber (" + std::to_string (dot (amber)) + " pixels)");

            WSADATA winsock {};
            // Winsock has to be started before connectClient creates its socket, and WSACleanup
            // below pairs with this call.
            WSAStartup (MAKEWORD (2, 2), &winsock);
            const auto app = connectClient (checks);
            if (app != INVALID_SOCKET)
            {
                // Message pumping, not a plain sleep, lets the editor's window handle on this
                // thread the messages its repaint needs.
                pumpMessages (1500);
                checks.expect (dot (green) > 40, "connected: the dot turns green by itself (" + std::to_string (dot (green)) + " pixels)");
                closesocket (app);
                pumpMessages (1500);
                checks.expect (dot (amber) > 40, "the client left: the dot turns amber again (" + std::to_string (dot (amber)) + " pixels)");
            }
            WSACleanup();
        }

        checks.section ("close");
        // The view is removed and released before the parent window is destroyed, so it detaches
        // while its parent still exists.
        checks.expectEqual (view->removed(), kResultOk, "removed");
        checks.expectEqual (view->release(), 0u, "the host's release frees the view");
        pumpMessages (200);
        DestroyWindow (parent);

        // Both directions are disconnected before the points are released and the controller
        // terminated, mirroring the connect order.
        componentPoint->disconnect (controllerPoint);
        controllerPoint->disconnect (componentPoint);
        componentPoint->release();
        controllerPoint->release();
        checks.expectEqual (controller->terminate(), kResultOk, "the controller's terminate");
        checks.expectEqual (controller->release(), 0u, "the last release frees the controller");
        // The component goes after the controller, and the module last, since both objects run the
        // module's code.
        checks.expect (instance.shutDown(), "terminate succeeds and the last release frees the component");
        checks.expect (module.unload(), "ExitDll returns true and FreeLibrary succeeds");
        return checks.finish();
    }

    //==============================================================================
    // Commands arrive on stdin, one a line, read on a thread of their own; end of input means stop.
    class CommandQueue
    {
    public:
        void start()
        {
            // The reader is detached and blocks in getline; once input ends it pushes "stop", so
            // closing stdin ends a feed run just as the stop command does.
            std::thread ([this] {
                std::string line;
                while (std::getline (std::cin, line))
                    push (line);
                push ("stop");
            }).detach();
        }

        // Never blocks: it returns false at once when the queue is empty, so the main loop can
        // keep pumping messages.
        bool pop (std::string& line)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (lines.empty())
                return false;
            line = lines.front();
            lines.pop_front();
            return true;
        }

    private:
        void push (const std::string& line)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.push_back (line);
        }

        // Guards lines, which the reader thread fills and the main thread drains.
        std::mutex mutex;
        std::deque<std::string> lines;
    };

    struct FeedOptions
    {
        // These defaults apply to any feed option left out: 48 kHz, 256-frame blocks, 60 seconds,
        // stereo, playing, one instance.
        double rate = 48000.0;
        int block = 256;
        double seconds = 60.0;
        bool mono = false;
        bool playing = true;
        int instances = 1;
        std::string fedPrefix;
    };

    struct Fed
    {
        std::unique_ptr<Instance> instance;
        // Interleaved pairs, two floats per frame even in mono, where right repeats left. The
        // audio thread adds 2n per block, so 60 s at 48 kHz reaches 5,760,000 floats.
        std::vector<float> frames;   // every frame fed, left and right
        // Frames processed so far for this instance, also the position handed to process; mark
        // reads it under feedLock.
        long long position = 0;
        // Counts failed process calls, each altered channel of each block, and an unsuccessful
        // shutDown.
        long long passThroughFaults = 0;
        // Cleared under feedLock by release, so the audio thread skips the instance before it is
        // stopped.
        bool active = true;
    };

    void writeLine (const std::string& line)
    {
        // Flushing after every line lets a client reading through a pipe see each answer at once
        // instead of when the buffer fills.
        std::printf ("%s\n", line.c_str());
        std::fflush (stdout);
    }

    // Processes every active instance at real-time pace on an audio thread, as a DAW does, while this
    // thread pumps messages and carries out commands:
    //   mark       answers "mark N0 [N1]", the frames fed to each instance so far
    //   release K  stops, terminates and releases instance K, then answers "released K"
    //   stop       ends the run (as does the end of input)
    // At the end each instance's fed frames go to PREFIX-K.f32 (little-endian float32, L R).
    int runFeed (const std::string& modulePath, const FeedOptions& options)
    {
        HostContext host;
        LoadedModule module;
        std::string error;

        if (! module.load (widen (modulePath), error) || ! module.keepFactory (error))
        {
            std::fprintf (stderr, "%s\n", error.c_str());
            return 1;
        }

        // The same channel count, rate and maximum block are used to start every instance.
        const auto channels = options.mono ? 1 : 2;
        // The vector is sized once and never resized, so the audio thread's references into it
        // stay valid.
        std::vector<Fed> feeds ((size_t) options.instances);

        for (auto& fed : feeds)
        {
            fed.instance = std::make_unique<Instance>();

            // Any create or start failure ends the run with 1 before the command reader or the
            // audio thread exists.
            if (! fed.instance->create (*module.factory, kComponentId, &host, error)
                || ! fed.instance->start (channels, options.rate, options.block, error))
            {
                std::fprintf (stderr, "%s\n", error.c_str());
                return 1;
            }
        }

        CommandQueue commands;
        commands.start();

        std::mutex feedLock;
        std::atomic<bool> finished { false };
        // Rounded up, so a fractional length still feeds its final partial frame: 1.00001 s at 48
        // kHz gives 48,001 frames.
        const auto totalFrames = (long long) std::ceil (options.seconds * options.rate);

        // "ready" comes only after every instance has started and the command reader is running,
        // so a client may send commands as soon as it reads it.
        writeLine ("ready");

        std::thread audio ([&] {
            using Clock = std::chrono::steady_clock;
            const auto start = Clock::now();
            long long frame = 0;

            while (frame < totalFrames && ! finished.load())
            {
                // Each block is due at its own time measured from the start, so late wake-ups never add up.
                std::this_thread::sleep_until (start + std::chrono::nanoseconds ((long long) ((double) frame * 1.0e9 / options.rate)));
                // The last block is cut to what remains: 48,001 frames in blocks of 256 make 187
                // full blocks and a final one of 129.
                const auto n = (int) std::min ((long long) options.block, totalFrames - frame);

                // The lock is held for the whole block, so mark sees all active instances advanced
                // equally, and a release never lands while its instance is mid-block.
                const std::lock_guard<std::mutex> lock (feedLock);

                for (size_t k = 0; k < feeds.size(); ++k)
                {
                    auto& fed = feeds[k];
                    if (! fed.active)
                        continue;

                    auto& instance = *fed.instance;

                    for (int i = 0; i < n; ++i)
                    {
                        const auto left = leftSample (fed.position + i);
                        // In mono, left is stored in both slots. In stereo each instance gets its
                        // own right signal, chosen by its index k, so two instances carry
                        // different data.
                        const auto right = options.mono ? left : rightSample (fed.position + i, (int) k);
                        instance.input[0][(size_t) i] = left;
                        if (channels > 1)
                            instance.input[1][(size_t) i] = right;
                        // Frames are recorded as fed, before processing, so the file holds the
                        // input the listening client should receive.
                        fed.frames.push_back (left);
                        fed.frames.push_back (right);
                    }

                    if (! instance.process (n, options.playing, fed.position))
                        ++fed.passThroughFaults;

                    // A channel whose block differs anywhere adds one fault, not one per sample.
                    for (int c = 0; c < channels; ++c)
                        if (std::memcmp (instance.input[(size_t) c].data(), instance.output[(size_t) c].data(), (size_t) n * sizeof (float)) != 0)
                            ++fed.passThroughFaults;

                    fed.position += n;
                }

                // frame drives the timing and the end of the run, while each instance's position
                // advances separately, only while it is active.
                frame += n;
            }

            // Reaching totalFrames ends the main loop through this flag; a stop command sets it
            // from the other side and ends this loop instead.
            finished.store (true);
        });

        // Until finished, this thread dispatches window messages and runs queued commands,
        // checking again every 5 ms.
        while (! finished.load())
        {
            MSG message;
            while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage (&message);
                DispatchMessageW (&message);
            }

            std::string command;
            while (commands.pop (command))
            {
                if (command == "stop")
                {
                    finished.store (true);
                }
                else if (command == "mark")
                {
                    const std::lock_guard<std::mutex> lock (feedLock);
                    std::string line = "mark";
                    for (const auto& fed : feeds)
                        line += " " + std::to_string (fed.position);
                    writeLine (line);
                }
                else if (command.rfind ("release ", 0) == 0)
                {
                    // The index is read after "release "; text atoi cannot read gives 0. An index
                    // out of range or already released is ignored without an answer.
                    const auto k = (size_t) std::atoi (command.c_str() + 8);
                    if (k < feeds.size() && feeds[k].active)
                    {
                        {
                            const std::lock_guard<std::mutex> lock (feedLock);
                            // Deactivated under the lock, in its own scope, so stop and shutDown
                            // below run outside it while the other instance keeps being fed.
                            feeds[k].active = false;
                        }

                        feeds[k].instance->stop();
                        if (! feeds[k].instance->shutDown())
                            ++feeds[k].passThroughFaults;
                        writeLine ("released " + std::to_string (k));
                    }
                }
            }

            Sleep (5);
        }

        audio.join();

        int result = 0;

        for (size_t k = 0; k < feeds.size(); ++k)
        {
            auto& fed = feeds[k];

            // Instances released by command were already stopped and shut down, so only those
            // still active are handled here.
            if (fed.active)
            {
                fed.instance->stop();
                if (! fed.instance->shutDown())
                    ++fed.passThroughFaults;
            }

            // Each faulty instance gets its own stderr line, and any one of them makes the exit
            // code 1.
            if (fed.passThroughFaults != 0)
            {
                std::fprintf (stderr, "instance %d: %lld faults (altered audio, a failed process call or an unclean shut-down)\n",
                              (int) k, fed.passThroughFaults);
                result = 1;
            }

            if (! options.fedPrefix.empty())
            {
                // Windows is little-endian, as the file is meant to be.
                std::ofstream out (options.fedPrefix + "-" + std::to_string (k) + ".f32", std::ios::binary);
                out.write (reinterpret_cast<const char*> (fed.frames.data()), (std::streamsize) (fed.frames.size() * sizeof (float)));
                // A file that cannot be opened or written makes the run fail even when the audio
                // passed.
                if (! out)
                    result = 1;
            }
        }

        // The module is unloaded only after every instance is shut down; a failure here also makes
        // the exit code 1.
        if (! module.unload())
        {
            std::fprintf (stderr, "ExitDll or FreeLibrary failed\n");
            result = 1;
        }

        return result;
    }

    //==============================================================================
    // What another program's window shows a person: every text of a visible top-level window whose
    // title holds the given words, and of all the controls inside it, read with WM_GETTEXT (which,
    // unlike GetWindowText, reaches controls of another process). The program is then ended, as a
    // person closing it would leave nothing to answer. Prints one text a line, in UTF-8.
    struct FoundWindow
    {
        // The words searched for inside window titles; the enumeration callback sets window to the
        // first match.
        std::wstring titleWords;
        HWND window = nullptr;
    };

    std::string windowText (HWND window)
    {
        wchar_t text[4096] {};
        // The size is given in characters. SMTO_ABORTIFHUNG with 2000 ms bounds the wait on a hung
        // window, and text stays empty on failure because it was zeroed.
        SendMessageTimeoutW (window, WM_GETTEXT, (WPARAM) (sizeof (text) / sizeof (text[0])), (LPARAM) text, SMTO_ABORTIFHUNG, 2000, nullptr);
        // 3 bytes per UTF-16 unit is enough, since a surrogate pair of two units becomes 4 bytes,
        // so 12,288 bytes hold any 4096 units.
        char utf8[3 * 4096] {};
        WideCharToMultiByte (CP_UTF8, 0, text, -1, utf8, (int) sizeof (utf8), nullptr, nullptr);
        // The conversion stops at the first zero, and an empty window text gives an empty string.
        return utf8;
    }

    BOOL CALLBACK findByTitle (HWND window, LPARAM found)
    {
        // EnumWindows passes the FoundWindow through its LPARAM, which runPageText supplies.
        auto& f = *reinterpret_cast<FoundWindow*> (found);
        wchar_t title[512] {};
        GetWindowTextW (window, title, 512);
        if (IsWindowVisible (window) && std::wstring (title).find (f.titleWords) != std::wstring::npos)
        {
            f.window = window;
            // Returning FALSE stops the enumeration, so when several windows match, the first one
            // in EnumWindows' order is kept.
            return FALSE;
        }
        return TRUE;
    }

    BOOL CALLBACK printText (HWND window, LPARAM)
    {
        // Visibility is tested for each window on its own, and windows with empty text are
        // skipped.
        if (IsWindowVisible (window))
        {
            const auto text = windowText (window);
            if (! text.empty())
                std::printf ("%s\n", text.c_str());
        }
        return TRUE;
    }

    int runPageText (const std::string& titleWords, int seconds)
    {
        FoundWindow found { widen (titleWords) };
        // The deadline is measured from the start of the search, not from the moment the window
        // appears.
        const auto end = GetTickCount64() + (ULONGLONG) seconds * 1000;

        // The search repeats every 100 ms until a matching window turns up or the time runs out.
        while (found.window == nullptr && GetTickCount64() < end)
        {
            EnumWindows (findByTitle, reinterpret_cast<LPARAM> (&found));
            if (found.window == nullptr)
                Sleep (100);
        }

        if (found.window == nullptr)
        {
            std::fprintf (stderr, "no window titled with \"%s\" within %d s\n", titleWords.c_str(), seconds);
            return 1;
        }

        // A page fills its controls as it is shown: give it a moment.
        Sleep (1500);
        // The top-level window's own text comes first, then its controls' texts.
        std::printf ("%s\n", windowText (found.window).c_str());
        // EnumChildWindows also visits children of children, so nested controls are printed, in
        // the enumeration's order.
        EnumChildWindows (found.window, printText, 0);
        std::fflush (stdout);

        DWORD processId = 0;
        GetWindowThreadProcessId (found.window, &processId);
        // The process is ended without being asked; if OpenProcess is refused the program keeps
        // running, and 0 is still returned.
        if (auto process = OpenProcess (PROCESS_TERMINATE, FALSE, processId))
        {
            TerminateProcess (process, 0);
            CloseHandle (process);
        }
        return 0;
    }

    bool parseFeedOptions (int argc, char** argv, FeedOptions& options)
    {
        // Options start at argv[3], after the mode and the module path. An unknown word, or an
        // option needing a value that comes last, makes parsing fail.
        for (int i = 3; i < argc; ++i)
        {
            const std::string arg = argv[i];
            const auto hasValue = i + 1 < argc;

            if (arg == "--mono")
                options.mono = true;
            else if (arg == "--stopped")
                options.playing = false;
            else if (arg == "--rate" && hasValue)
                options.rate = std::atof (argv[++i]);
            else if (arg == "--block" && hasValue)
                options.block = std::atoi (argv[++i]);
            else if (arg == "--seconds" && hasValue)
                options.seconds = std::atof (argv[++i]);
            else if (arg == "--instances" && hasValue)
                options.instances = std::atoi (argv[++i]);
            else if (arg == "--fed" && hasValue)
                options.fedPrefix = argv[++i];
            else
                return false;
        }

        // Values atof or atoi cannot read become 0 and fail these bounds, e.g. "--rate fast" gives
        // 0.0, below 8000.
        return options.rate >= 8000.0 && options.block >= 1 && options.seconds > 0.0
               && (options.instances == 1 || options.instances == 2);
    }
}

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";

    // Modes are tried in turn; a known mode with the wrong number of arguments falls through to
    // the usage text and exit code 2.
    if (argc >= 3 && mode == "check")
        return runCheck (argv[2]);

    if (argc >= 3 && mode == "editor")
        return runEditor (argv[2], argc > 3 ? argv[3] : "");

    // pagetext takes exactly two arguments, the title words and the seconds.
    if (argc == 4 && mode == "pagetext")
        return runPageText (argv[2], std::atoi (argv[3]));

    FeedOptions options;
    // feed also reaches the usage text when parseFeedOptions rejects its options.
    if (argc >= 3 && mode == "feed" && parseFeedOptions (argc, argv, options))
        return runFeed (argv[2], options);

    std::fprintf (stderr, "usage: velmorine_win_host check MODULE\n"
                          "       velmorine_win_host editor MODULE [CAPTURE.bmp]\n"
                          "       velmorine_win_host feed MODULE [--rate R] [--block B] [--seconds S] [--mono] [--stopped]\n"
                          "                               [--instances 1|2] [--fed PREFIX]\n"
                          "       velmorine_win_host pagetext TITLE-WORDS SECONDS\n");
    return 2;
}
