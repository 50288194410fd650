/*
 * Loads a VST3 module through the platform's entry and exit functions, asks its factory for the
 * first class in the audio-effect category and fills a juce::PluginDescription from it, making no
 * instance of any class. moduleOf finds the binary inside the bundle, versionOf and classHash
 * supply the version and the identifier JUCE expects, and the module is exited and closed before
 * describeBundle returns whether a class was found.
 */
#include "BundleDescription.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <cstdint>
#include <cstring>

#if JUCE_LINUX
 #include <sys/utsname.h>
#endif

namespace velmorine
{
    namespace
    {
        // Where a host finds the module of a bundle, as JUCE's VST3 hosting looks for it.
        juce::File moduleOf (const juce::File& bundle)
        {
            // A bundle that is a single file is itself the module.
            if (! bundle.isDirectory())
                return bundle;

#if JUCE_LINUX
            struct utsname machine;
            // The folder is named after the running machine's architecture as uname reports it,
            // x86_64 when uname fails.
            const juce::String architecture = ::uname (&machine) == 0 ? machine.machine : "x86_64";
            return bundle.getChildFile ("Contents").getChildFile (architecture + "-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
#elif JUCE_WINDOWS
            // Windows builds look only in x86_64-win, and the module keeps the bundle's full file
            // name.
            return bundle.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (bundle.getFileName());
#else
            return bundle;
#endif
        }

        // The class's own version, which factories of the second kind give; else empty.
        juce::String versionOf (Steinberg::IPluginFactory& factory, Steinberg::int32 index)
        {
            // A successful queryInterface adds a reference, released below once the version is
            // read.
            Steinberg::IPluginFactory2* second = nullptr;

            if (factory.queryInterface (Steinberg::IPluginFactory2::iid, (void**) &second) != Steinberg::kResultOk || second == nullptr)
                return {};

            Steinberg::PClassInfo2 info;
            // The version field is a fixed char array that may lack a terminator, so strnlen
            // bounds it by its size.
            const auto version = second->getClassInfo2 (index, &info) == Steinberg::kResultOk
                                     ? juce::String::fromUTF8 (info.version, (int) strnlen (info.version, sizeof (info.version))).trim()
                                     : juce::String();
            second->release();
            return version;
        }

        // The identifier JUCE's VST3 hosting gives a class (its "deprecated" one): a hash over the
        // bytes of the class id, which createInstanceFromDescription matches with the class's name.
        int classHash (const Steinberg::TUID& cid)
        {
            std::uint32_t value = 0;

            // Each byte is taken as char, signed or not as the platform has it, and the sum wraps
            // modulo 2^32: bytes 1 then 2 give 1 * 31 + 2 = 33.
            for (const char item : cid)
                value = value * 31 + (std::uint32_t) item;

            return (int) value;
        }
    }

    bool describeBundle (const juce::File& bundle, juce::PluginDescription& out, juce::String& error)
    {
        // Only an existing path with the .vst3 extension is tried, file or folder.
        if (! bundle.exists() || ! bundle.hasFileExtension (".vst3"))
        {
            error = "no VST3 bundle at " + bundle.getFullPathName();
            return false;
        }

        const auto module = moduleOf (bundle);
        juce::DynamicLibrary library;

        if (! module.existsAsFile() || ! library.open (module.getFullPathName()))
        {
            error = "cannot open the module " + module.getFullPathName();
            return false;
        }

#if JUCE_WINDOWS
        using EntryFunction = bool (PLUGIN_API*)();
        using ExitFunction = bool (PLUGIN_API*)();
        auto* entry = (EntryFunction) library.getFunction ("InitDll");
        auto* exitModule = (ExitFunction) library.getFunction ("ExitDll");
        // A module exporting no InitDll counts as entered; the exit function is called below only
        // when entering succeeded.
        const bool entered = entry == nullptr || entry();
#else
        using EntryFunction = bool (PLUGIN_API*) (void*);
        using ExitFunction = bool (PLUGIN_API*)();
        auto* entry = (EntryFunction) library.getFunction ("ModuleEntry");
        auto* exitModule = (ExitFunction) library.getFunction ("ModuleExit");
        // Elsewhere the entry function is given the library's native handle.
        const bool entered = entry == nullptr || entry (library.getNativeHandle());
#endif

        // GetPluginFactory is never called when the entry function returned false, so factory then
        // stays null.
        auto* getFactory = (Steinberg::IPluginFactory * (PLUGIN_API*) ()) library.getFunction ("GetPluginFactory");
        auto* factory = entered && getFactory != nullptr ? getFactory() : nullptr;
        bool found = false;

        if (factory != nullptr)
        {
            Steinberg::PFactoryInfo factoryInfo;
            const auto vendor = factory->getFactoryInfo (&factoryInfo) == Steinberg::kResultOk
                                    ? juce::String::fromUTF8 (factoryInfo.vendor, (int) strnlen (factoryInfo.vendor, sizeof (factoryInfo.vendor))).trim()
                                    : juce::String();

            // The loop ends at the first class whose category is exactly "Audio Module Class";
            // classes of other categories are skipped.
            for (Steinberg::int32 i = 0; i < factory->countClasses() && ! found; ++i)
            {
                Steinberg::PClassInfo info;

                if (factory->getClassInfo (i, &info) != Steinberg::kResultOk
                    || std::strncmp (info.category, "Audio Module Class", sizeof (info.category)) != 0)
                    continue;

                // out is reset so that nothing from the caller's earlier description survives.
                out = {};
                out.pluginFormatName = "VST3";
                out.fileOrIdentifier = bundle.getFullPathName();
                out.name = out.descriptiveName = juce::String::fromUTF8 (info.name, (int) strnlen (info.name, sizeof (info.name))).trim();
                out.manufacturerName = vendor;
                out.deprecatedUid = classHash (info.cid);
                out.lastFileModTime = bundle.getLastModificationTime();
                out.version = versionOf (*factory, i);
                found = true;
            }

            // The factory's reference is released before the module is exited.
            factory->release();
        }

        if (entered && exitModule != nullptr)
            exitModule();

        // Closed only after the exit function has run; out holds juce::String copies, nothing that
        // points into the module.
        library.close();

        // A module whose entry failed is also reported as having no factory, since factory stayed
        // null.
        if (! found)
            error = factory == nullptr ? "no VST3 factory in " + module.getFullPathName()
                                       : "no audio effect in " + bundle.getFullPathName();
        return found;
    }
}
