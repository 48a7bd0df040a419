// The CA file that every HTTPS transfer trusts.
#pragma once

#include <curl/curl.h>

// Sets the CA file on a transfer handle: KIV_CA_BUNDLE when set, non-empty
// and readable, else "ca-bundle.crt" in the program's folder when readable,
// else nothing (the transfer library's default trust). Found once per process.
void llm_set_ca_bundle(CURL *handle);
