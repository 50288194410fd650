#pragma once

#include <juce_core/juce_core.h>

#include "bytes/HandshakeBytes.h"
#include "bytes/Sha1.h"
#include "WireFormat.h"

#include <string>

namespace velmorine
{
    // The accept value of RFC 6455: Base64 of the SHA-1 of the key followed by the protocol's
    // GUID. Inline, so that a program with its own build of JUCE (the listener) makes it the
    // same way as the plug-in.
    inline std::string webSocketAcceptValue (const std::string& key)
    {
        const auto digest = sha1Digest (key + wire::kWebSocketGuid);
        return juce::Base64::toBase64 (digest.data(), digest.size()).toStdString();
    }
}
