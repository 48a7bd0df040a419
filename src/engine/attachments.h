// Images attached to messages: the record and its JSON form, the store under
// the session's attachments folder, type detection by content, dimensions,
// base64, and the descriptions shown to the user.
#pragma once
#include <cstddef>
#include <cstdint>

struct cJSON;

// Largest image accepted anywhere (16 MiB).
constexpr int64_t IMAGE_MAX_BYTES = 16777216;

struct Attachment {
    char id[32];        // "img-%08x"
    char name[256];     // display name
    char mime[32];      // "image/png", ...; "image/*" when an old file had none
    char rel[256];      // stored file name inside the attachments folder
    int64_t bytes;
    int32_t width;      // 0 when unknown
    int32_t height;
    char detail[8];     // "auto", "low" or "high"
    char origin[32];    // "user", "view_image", "mcp"
};

// Storing. Each returns a heap record (free with image_free) or NULL with the
// reason in err (err may be NULL or cap 0).
Attachment *image_store(const char *transcript_path, const char *name, const void *bytes, size_t len,
                        char *err, size_t cap);
Attachment *image_store_bytes(const char *transcript_path, const char *name, const void *bytes,
                              size_t len, char *err, size_t cap);
Attachment *image_store_file(const char *transcript_path, const char *file_path, char *err, size_t cap);

// The stored bytes of an attachment (heap, caller frees) or NULL with the reason.
unsigned char *image_load(const char *transcript_path, const Attachment *a, size_t *out_len, char *err,
                          size_t cap);
// Makes (mode 0700, with parents) and returns the attachments folder of a transcript.
int image_attach_dir(const char *transcript_path, char *out, size_t cap);
// Reads a regular file of at most 16 MiB; NULL when unreadable or larger.
unsigned char *image_read_file(const char *path, size_t *out_len);

int image_sniff_mime(const void *bytes, size_t len, char *out, size_t cap);
int image_dimensions(const void *bytes, size_t len, int32_t *width, int32_t *height);
// "800x600 jpeg 2.0 MB"; "(none)" for no attachment.
void image_describe(const Attachment *a, char *out, size_t cap);
// Non-empty, no leading ".", only [A-Za-z0-9._-], no "..".
int image_name_ok(const char *name);

// Standard base64 with padding; heap text, NULL when memory runs out.
char *b64_encode(const void *bytes, size_t len);
// Standard or URL-safe alphabet, blanks and line breaks skipped, stops at "=".
// Heap bytes or NULL on any other byte.
unsigned char *b64_decode(const char *text, size_t len, size_t *out_len);

// Lists: plain arrays with a count; growing ones start with room for 4.
void image_free(Attachment *a);
void image_list_free(Attachment *list);
Attachment *image_list_copy(const Attachment *list, int32_t count);
int image_list_append(Attachment **list, int32_t *count, int32_t *cap, const Attachment *a);

// The JSON form inside a message's "attachments" array.
cJSON *image_to_json(const Attachment *a);
Attachment *image_list_from_json(const cJSON *array, int32_t *out_count);
