#include "engine/agent.h"

#include <cstring>

#include "engine/transcript.h"

namespace {
const char *const protocol_names[] = {"native-eos", "native-inc", "ctl", "ctl-heredoc", "xml"};
}

const char *agent_protocol_name(uint32_t protocol)
{
    return protocol <= PROTO_XML ? protocol_names[protocol] : protocol_names[0];
}

int agent_protocol_parse(const char *text, uint32_t *out)
{
    if (!text || !out)
        return -1;
    if (strcmp(text, "native") == 0) {
        *out = PROTO_NATIVE_EOS;
        return 0;
    }
    for (uint32_t i = 0; i <= PROTO_XML; i++)
        if (strcmp(text, protocol_names[i]) == 0) {
            *out = i;
            return 0;
        }
    return -1;
}

int agent_protocol_is_text(uint32_t protocol)
{
    return protocol > PROTO_NATIVE_INC;
}

int msg_is_note(const Message *m)
{
    return m && m->role == MSG_ROLE_USER && m->meta && strstr(m->meta, "\"kind\":\"note\"") != nullptr;
}
