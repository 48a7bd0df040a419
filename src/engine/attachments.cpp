/*
 * Recognises images by their content, keeps them as files in a folder beside the session
 * transcript, and turns their records into JSON, short descriptions and base64. A new image is
 * sniffed, measured, given a hashed id and written, which yields an Attachment record; lists of
 * these records go out and come back through JSON. Loading goes the other way: it takes the file
 * name from the record, finds the same folder from the transcript path and checks the bytes again.
 * No state is kept between calls, so both paths must derive the folder alike, and both do it
 * through one helper. Records, lists and buffers are heap memory that the caller frees.
 */
#include "engine/attachments.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "engine/config_file.h"
#include "foundation/fixed_text.h"
#include "foundation/handles.h"
#include "foundation/paths.h"
#include "foundation/strbuf.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/utf8.h"
#include "foundation/safe_files.h"

namespace {

// Used only in the messages. The checks compare with IMAGE_MAX_BYTES, so the two must be changed
// together.
constexpr int MAX_MB = 16;

// Copies src into a fixed field, cut so that no UTF-8 sequence is split.
void copy_field(char *dst, size_t cap, const char *src)
{
    // cap must be at least 1, since the terminator is written even when nothing else fits.
    size_t n = strlen(src);
    if (n >= cap)
        n = utf8_complete_len(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// These readers assemble integers byte by byte, so neither alignment nor the byte order of the
// machine matters. The bytes 00 00 01 00 give 256 here. The caller checks that enough bytes are
// there. The casts come before the shifts because a byte promoted to int would overflow when
// shifted left by 24.
uint32_t rd_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint32_t rd_le32(const unsigned char *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
unsigned rd_be16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
unsigned rd_le16(const unsigned char *p) { return (unsigned)p[1] << 8 | p[0]; }
unsigned rd_le24(const unsigned char *p) { return (unsigned)p[2] << 16 | (unsigned)p[1] << 8 | p[0]; }

// The last return needs no test: the argument comes from image_sniff_mime, which knows five types,
// and the other four are handled above.
const char *ext_for_mime(const char *mime)
{
    if (strcmp(mime, "image/png") == 0)
        return "png";
    if (strcmp(mime, "image/jpeg") == 0)
        return "jpg";
    if (strcmp(mime, "image/gif") == 0)
        return "gif";
    if (strcmp(mime, "image/webp") == 0)
        return "webp";
    return "bmp";
}

// Walks the marker segments until a frame header gives the size. Height and width are written only
// on success; a damaged chain or a file without a frame header gives -1.
int jpeg_dimensions(const unsigned char *d, size_t len, int32_t *w, int32_t *h)
{
    // The first two bytes are the start-of-image marker, which the sniffing has already seen.
    size_t p = 2;
    while (p + 1 < len) {
        if (d[p] != 0xFF)
            return -1;
        unsigned m = d[p + 1];
        // Restart, start, end and TEM markers stand alone. They have no length field, so reading
        // one here would take the following bytes for a length.
        if ((m >= 0xD0 && m <= 0xD9) || m == 0x01) {
            p += 2;
            continue;
        }
        if (p + 4 > len)
            return -1;
        // The length counts its own two bytes but not the marker, so less than 2 is impossible,
        // and the next marker is at p + 2 + seg.
        unsigned seg = rd_be16(d + p + 2);
        if (seg < 2 || p + 2 + seg > len)
            return -1;
        // C4, C8 and CC lie within the frame header range but are Huffman tables, a reserved
        // marker and arithmetic coding settings, so they hold no size.
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        // Behind marker, length and a precision byte comes the height, then the width. A length of
        // at least 7, with the bounds check above, keeps all four bytes inside the data.
        if (sof && seg > 6) {
            *h = (int32_t)rd_be16(d + p + 5);
            *w = (int32_t)rd_be16(d + p + 7);
            return 0;
        }
        p += 2 + seg;
    }
    return -1;
}

// Reads the size from the first chunk, which may be lossy, lossless or extended. Each kind packs
// the size differently.
int webp_dimensions(const unsigned char *d, size_t len, int32_t *w, int32_t *h)
{
    // The farthest read, the extended height, ends at byte 29, so this one check covers all three
    // branches.
    if (len < 30)
        return -1;
    const unsigned char *tag = d + 12;
    if (memcmp(tag, "VP8 ", 4) == 0) {
        // The fixed start code of a lossy key frame. The two 16-bit fields after it hold 14 bits
        // of size each; the upper two bits are a scaling hint and are masked off.
        if (d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A)
            return -1;
        *w = (int32_t)(rd_le16(d + 26) & 0x3FFF);
        *h = (int32_t)(rd_le16(d + 28) & 0x3FFF);
        return 0;
    }
    if (memcmp(tag, "VP8L", 4) == 0) {
        if (d[20] != 0x2F)
            return -1;
        // Two 14-bit numbers follow the signature byte, each stored as size minus one: a stored
        // 799 means 800 pixels.
        uint32_t v = rd_le32(d + 21);
        *w = (int32_t)(v & 0x3FFF) + 1;
        *h = (int32_t)((v >> 14) & 0x3FFF) + 1;
        return 0;
    }
    if (memcmp(tag, "VP8X", 4) == 0) {
        *w = (int32_t)rd_le24(d + 24) + 1;
        *h = (int32_t)rd_le24(d + 27) + 1;
        return 0;
    }
    return -1;
}

// Opens (with create: makes, mode 0700) the attachments folder of a
// transcript, "attachments/<name>" beside it, and puts its path into out.
// Below the workspace's .agent folder no link is followed on the way.
// The folder's descriptor, or -1 with errno.
int attach_dir_open(const char *transcript_path, int create, char *out, size_t cap)
{
    // Failures here set errno themselves, because image_load decides by errno whether a folder is
    // merely absent.
    if (!transcript_path || !*transcript_path || !out || cap == 0) {
        errno = EINVAL;
        return -1;
    }
    const char *slash = strrchr(transcript_path, '/');
    char dir[4096];
    const char *base;
    if (!slash) {
        strcpy(dir, ".");
        base = transcript_path;
    } else {
        // For a file directly under the root the slash itself must stay, or the folder would
        // become an empty string.
        size_t n = slash == transcript_path ? 1 : (size_t)(slash - transcript_path);
        if (n >= sizeof dir) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, transcript_path, n);
        dir[n] = '\0';
        base = slash + 1;
    }
    char name[256];
    // The name is cut at the first ".jsonl": "/w/s/a.jsonl" gives folder "/w/s", name "a" and the
    // result "/w/s/attachments/a".
    const char *end = strstr(base, ".jsonl");
    size_t n = end ? (size_t)(end - base) : strlen(base);
    if (n >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, base, n);
    name[n] = '\0';
    // An empty name or a dot name would lead to the attachments folder itself or out of it, so a
    // fixed name replaces it.
    if (n == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        strcpy(name, "session");

    char top[4096];
    if (plat_path_join(top, sizeof top, dir, "attachments") != 0 || plat_path_join(out, cap, top, name) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char *leaf = nullptr;
    int parent = safe_store_parent(top, create, &leaf, nullptr);
    if (parent < 0)
        return -1;
    // The folder is opened relative to the parent descriptor, while out holds the same place as a
    // full path for callers that want text.
    std::string rel = std::string("attachments/") + name;
    int fd = safe_dir_open_at(parent, rel.c_str(), create, 0700);
    // close may change errno, and callers need the value from the open.
    int err = errno;
    close(parent);
    errno = err;
    return fd;
}

} // namespace

// Tells whether a stored name may be used as a file name within the attachments folder. A slash is
// not among the permitted characters, so an accepted name is one path component; a leading dot and
// ".." are refused too. "img-0000002a.png" passes, "a/b.png" does not.
int image_name_ok(const char *name)
{
    if (!name || !*name || name[0] == '.' || strstr(name, ".."))
        return 0;
    for (const char *p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok)
            return 0;
    }
    return 1;
}

// Decides by the leading bytes alone and never by a file name. Returns 0 when the type is known,
// else -1. Pass a null out to ask only whether the data is an image.
int image_sniff_mime(const void *bytes, size_t len, char *out, size_t cap)
{
    static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const unsigned char *d = static_cast<const unsigned char *>(bytes);
    const char *mime = nullptr;
    if (!d)
        return -1;
    // Each test checks the length before it reads. WebP needs 12 bytes because RIFF also opens
    // other formats, such as WAV, and the kind stands at offset 8.
    if (len >= 8 && memcmp(d, png_sig, 8) == 0)
        mime = "image/png";
    else if (len >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        mime = "image/jpeg";
    else if (len >= 6 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0))
        mime = "image/gif";
    else if (len >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0)
        mime = "image/webp";
    else if (len >= 2 && d[0] == 'B' && d[1] == 'M')
        mime = "image/bmp";
    if (!mime)
        return -1;
    if (out && cap > 0)
        copy_field(out, cap, mime);
    return 0;
}

// Reads the pixel size from the header without decoding the picture. The outputs are written only
// on success, so a caller that wants zeros for an unknown size sets them itself, as image_store
// does.
int image_dimensions(const void *bytes, size_t len, int32_t *width, int32_t *height)
{
    char mime[32];
    if (!width || !height || image_sniff_mime(bytes, len, mime, sizeof mime) != 0)
        return -1;
    const unsigned char *d = static_cast<const unsigned char *>(bytes);
    int32_t w = 0, h = 0;
    int rc = -1;
    if (strcmp(mime, "image/png") == 0) {
        // The header chunk comes first in a PNG: its type is at byte 12, the big-endian width at
        // 16 and the height at 20.
        if (len >= 24 && memcmp(d + 12, "IHDR", 4) == 0) {
            w = (int32_t)rd_be32(d + 16);
            h = (int32_t)rd_be32(d + 20);
            rc = 0;
        }
    } else if (strcmp(mime, "image/gif") == 0) {
        if (len >= 10) {
            w = (int32_t)rd_le16(d + 6);
            h = (int32_t)rd_le16(d + 8);
            rc = 0;
        }
    } else if (strcmp(mime, "image/bmp") == 0) {
        if (len >= 26) {
            // A negative height marks rows stored from top to bottom, so -480 is reported as 480.
            // The 64-bit type keeps the negation from overflowing.
            int64_t bw = (int32_t)rd_le32(d + 18), bh = (int32_t)rd_le32(d + 22);
            w = (int32_t)(bw < 0 ? -bw : bw);
            h = (int32_t)(bh < 0 ? -bh : bh);
            rc = 0;
        }
    } else if (strcmp(mime, "image/webp") == 0) {
        rc = webp_dimensions(d, len, &w, &h);
    } else {
        rc = jpeg_dimensions(d, len, &w, &h);
    }
    if (rc != 0)
        return -1;
    *width = w;
    *height = h;
    return 0;
}

// Creates the folder if needed and returns its path; the descriptor is of no use to the caller and
// is closed.
int image_attach_dir(const char *transcript_path, char *out, size_t cap)
{
    int fd = attach_dir_open(transcript_path, 1, out, cap);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Reads a whole file of at most IMAGE_MAX_BYTES into a heap buffer that the caller frees.
// Unreadable and too large both give null, which is why the message in image_store_file names both
// causes. The content is not checked here.
unsigned char *image_read_file(const char *path, size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    size_t len = 0;
    // One byte more than the limit tells a file that is too large.
    char *data = config_file_read(path, (size_t)IMAGE_MAX_BYTES + 1, &len);
    if (!data)
        return nullptr;
    if (len > (size_t)IMAGE_MAX_BYTES) {
        free(data);
        return nullptr;
    }
    if (out_len)
        *out_len = len;
    return reinterpret_cast<unsigned char *>(data);
}

// Writes the image to the attachments folder and returns its record, which the caller frees, or
// null with a message in err. Type and size are checked before the folder is opened, so a refused
// image creates nothing on disk.
Attachment *image_store(const char *transcript_path, const char *name, const void *bytes, size_t len,
                        char *err, size_t cap)
{
    if (!name || !*name)
        name = "image";
    char mime[32];
    if (!bytes || image_sniff_mime(bytes, len, mime, sizeof mime) != 0) {
        ftext_printf(err, cap, "not a supported image (PNG, JPEG, GIF, WebP or BMP; checked by content, not by extension)");
        return nullptr;
    }
    if (len > (size_t)IMAGE_MAX_BYTES) {
        ftext_printf(err, cap, "image is %.1f MB; the limit is %d MB", (double)len / 1048576.0, MAX_MB);
        return nullptr;
    }
    char dir[4096];
    int dirfd = attach_dir_open(transcript_path, 1, dir, sizeof dir);
    if (dirfd < 0) {
        ftext_printf(err, cap, "cannot create the attachment directory");
        return nullptr;
    }
    UniqueFd dir_closer(dirfd);
    Attachment *a = static_cast<Attachment *>(calloc(1, sizeof(Attachment)));
    if (!a) {
        ftext_printf(err, cap, "out of memory");
        return nullptr;
    }
    copy_field(a->name, sizeof a->name, name);
    copy_field(a->mime, sizeof a->mime, mime);
    strcpy(a->origin, "user");
    strcpy(a->detail, "auto");
    a->bytes = (int64_t)len;
    // An unreadable size does not stop the storing. Zero means unknown, and the description and
    // the JSON then leave the size out.
    if (image_dimensions(bytes, len, &a->width, &a->height) != 0)
        a->width = a->height = 0;

    // The id mixes the first 4096 bytes with name, length, time and process id, so storing the
    // same picture again later normally gives a new file. The separator byte marks where the name
    // ends.
    uint64_t h = util_fnv1a64(UTIL_FNV_START, bytes, len < 4096 ? len : 4096);
    h = util_fnv1a64(h, name, strlen(name));
    h = util_fnv1a64(h, "\x1f", 1);
    uint64_t n64 = len;
    h = util_fnv1a64(h, &n64, 8);
    int64_t ms = (int64_t)plat_now_ms();
    h = util_fnv1a64(h, &ms, 8);
    int32_t pid = plat_getpid();
    h = util_fnv1a64(h, &pid, 4);

    // Never overwrite a stored image: on a clash the hash moves on.
    char path[4096];
    int fd = -1;
    // Attempt 0 uses the hash as it is; later ones mix in their number. The low 32 bits make the
    // id, so a hash ending in 0000002a gives "img-0000002a". Only an existing file leads to
    // another try, up to 64 in all; other errors end the loop.
    for (uint32_t attempt = 0; attempt < 64 && fd < 0; attempt++) {
        if (attempt > 0)
            h = util_fnv1a64(h, &attempt, 4);
        snprintf(a->id, sizeof a->id, "img-%08x", (unsigned)(h & 0xFFFFFFFFu));
        snprintf(a->rel, sizeof a->rel, "%s.%s", a->id, ext_for_mime(mime));
        if (!image_name_ok(a->rel) || plat_path_join(path, sizeof path, dir, a->rel) != 0) {
            ftext_printf(err, cap, "attachment path is too long");
            free(a);
            return nullptr;
        }
        // O_EXCL makes the existence check and the creation one step, so two processes cannot both
        // take the same name.
        fd = openat(dirfd, a->rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        ftext_printf(err, cap, "cannot write %.200s", path);
        free(a);
        return nullptr;
    }
    // The result of close counts as well, since some file systems report a failed write only then.
    // An incomplete file is removed so that no partial image stays in the store.
    int written = safe_write_fd(fd, bytes, len);
    int closed = close(fd);
    if (written != 0 || closed != 0) {
        unlinkat(dirfd, a->rel, 0);
        ftext_printf(err, cap, "cannot write %.200s", path);
        free(a);
        return nullptr;
    }
    return a;
}

// Entry point for images that are already in memory. It catches a missing session and empty data
// first, so that they get their own messages instead of the general ones of image_store.
Attachment *image_store_bytes(const char *transcript_path, const char *name, const void *bytes, size_t len,
                              char *err, size_t cap)
{
    if (!transcript_path || !*transcript_path) {
        ftext_printf(err, cap, "no session to store the image in");
        return nullptr;
    }
    if (!bytes || len == 0) {
        ftext_printf(err, cap, "image is empty");
        return nullptr;
    }
    return image_store(transcript_path, name, bytes, len, err, cap);
}

Attachment *image_store_file(const char *transcript_path, const char *file_path, char *err, size_t cap)
{
    size_t len = 0;
    unsigned char *data = image_read_file(file_path, &len);
    if (!data) {
        ftext_printf(err, cap, "cannot read %.300s (or it is larger than %d MB)", file_path ? file_path : "", MAX_MB);
        return nullptr;
    }
    // The record keeps only the last path component: "/tmp/a.png" becomes "a.png".
    const char *slash = strrchr(file_path, '/');
    Attachment *a = image_store(transcript_path, slash ? slash + 1 : file_path, data, len, err, cap);
    free(data);
    return a;
}

// Returns the stored bytes as a heap buffer that the caller frees, or null with a message. A file
// or folder that is gone is reported as deleted; a bad name or a refused open is reported as
// having no stored file.
unsigned char *image_load(const char *transcript_path, const Attachment *a, size_t *out_len, char *err,
                          size_t cap)
{
    if (out_len)
        *out_len = 0;
    char dir[4096];
    // The name may come from a saved session, so it is checked again before it is used. This also
    // covers a null record: the later messages read a->name only when named is true.
    bool named = a && image_name_ok(a->rel);
    int dirfd = named ? attach_dir_open(transcript_path, 0, dir, sizeof dir) : -1;
    // A folder that is not there yet holds no file; one refused is no store.
    if (dirfd < 0 && (!named || errno != ENOENT)) {
        ftext_printf(err, cap, "attachment has no stored file");
        return nullptr;
    }
    // The stored file itself, never through a link, never blocking on a FIFO.
    int fd = dirfd >= 0 ? safe_file_open_at(dirfd, a->rel, O_RDONLY, 0) : -1;
    // Saved before the close below can change it. It is looked at only when the open failed.
    int open_err = dirfd >= 0 ? errno : ENOENT;
    if (dirfd >= 0)
        close(dirfd);
    if (fd < 0 && open_err != ENOENT) {
        ftext_printf(err, cap, "attachment has no stored file");
        return nullptr;
    }
    StrBuf sb{};
    // As in image_read_file, asking for one byte above the limit shows a file that has grown too
    // large.
    bool ok = fd >= 0 && safe_read_fd(fd, (size_t)IMAGE_MAX_BYTES + 1, &sb) == 0 && sb.len <= (size_t)IMAGE_MAX_BYTES;
    if (fd >= 0)
        close(fd);
    // The length is taken before sb_detach gives the buffer away. After a failed read, sb_free
    // releases what was collected.
    size_t len = sb.len;
    unsigned char *data = ok ? reinterpret_cast<unsigned char *>(sb_detach(&sb)) : nullptr;
    sb_free(&sb);
    if (!data) {
        ftext_printf(err, cap, "%.200s is missing; the image was deleted from the session store", a->name);
        return nullptr;
    }
    // The file may have been changed since it was stored, so its content must still begin like an
    // image.
    if (image_sniff_mime(data, len, nullptr, 0) != 0) {
        free(data);
        ftext_printf(err, cap, "%.200s in the session store is no longer an image", a->name);
        return nullptr;
    }
    if (out_len)
        *out_len = len;
    return data;
}

// Makes a short text such as "800x600 png 150 KB" for 153600 bytes. The size in pixels is left out
// unless both sides are known.
void image_describe(const Attachment *a, char *out, size_t cap)
{
    if (!out || cap == 0)
        return;
    if (!a) {
        snprintf(out, cap, "(none)");
        return;
    }
    char dims[32] = "";
    if (a->width > 0 && a->height > 0)
        snprintf(dims, sizeof dims, "%dx%d ", a->width, a->height);
    const char *type = strncmp(a->mime, "image/", 6) == 0 ? a->mime + 6 : a->mime;
    // The unit changes at exactly 1 MiB: 1048575 bytes print as "1024 KB", one more as "1.0 MB".
    if (a->bytes > 1048575)
        snprintf(out, cap, "%s%s %.1f MB", dims, type, (double)a->bytes / 1048576.0);
    else
        snprintf(out, cap, "%s%s %.0f KB", dims, type, (double)a->bytes / 1024.0);
}

// Returns padded, terminated base64 on the heap, or null when memory runs out or the length is too
// large. Zero bytes give an empty string, not null.
char *b64_encode(const void *bytes, size_t len)
{
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Keeps the size calculation below, with its terminator, from wrapping around.
    if (len > SIZE_MAX / 4 - 4)
        return nullptr;
    // Every started group of three bytes takes four characters: 3 bytes need 4, 4 bytes need 8.
    size_t n = (len + 2) / 3 * 4;
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out)
        return nullptr;
    const unsigned char *d = static_cast<const unsigned char *>(bytes);
    size_t o = 0, i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = (uint32_t)d[i] << 16 | (uint32_t)d[i + 1] << 8 | d[i + 2];
        out[o++] = tab[v >> 18];
        out[o++] = tab[(v >> 12) & 63];
        out[o++] = tab[(v >> 6) & 63];
        out[o++] = tab[v & 63];
    }
    // One or two bytes are left. "M" (77) gives the indexes 19 and 16 and thus "TQ=="; "Ma" fills
    // a third character and gives "TWE=".
    if (i < len) {
        uint32_t v = (uint32_t)d[i] << 16 | (i + 1 < len ? (uint32_t)d[i + 1] << 8 : 0);
        out[o++] = tab[v >> 18];
        out[o++] = tab[(v >> 12) & 63];
        out[o++] = i + 1 < len ? tab[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

// Decodes standard and URL-style base64, skips white space and stops at the first "=". Any other
// character makes it fail with null. Empty input gives a buffer with length 0, so null alone means
// failure. The result has no terminator.
unsigned char *b64_decode(const char *text, size_t len, size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    if (!text && len > 0)
        return nullptr;
    // Four characters make three bytes, and a remainder of up to three characters makes at most
    // two, so this is always enough.
    unsigned char *out = static_cast<unsigned char *>(malloc(len / 4 * 3 + 3));
    if (!out)
        return nullptr;
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            continue;
        else if (c == '=')
            break;
        else {
            free(out);
            return nullptr;
        }
        // Six bits arrive per character and a byte leaves once eight are there. For "TQ==" acc
        // goes from 19 to 1232 with 12 bits; shifting by 4 gives 77, "M". The masking keeps acc
        // small, and bits left at the end are dropped.
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = (unsigned char)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    if (out_len)
        *out_len = o;
    return out;
}

void image_free(Attachment *a) { free(a); }

// A list is one block of records, so a single free releases all of it.
void image_list_free(Attachment *list) { free(list); }

// Returns an independent copy for the caller to free. Null means an empty list as well as no
// memory.
Attachment *image_list_copy(const Attachment *list, int32_t count)
{
    if (!list || count <= 0)
        return nullptr;
    Attachment *c = static_cast<Attachment *>(malloc(sizeof(Attachment) * (size_t)count));
    if (c)
        memcpy(c, list, sizeof(Attachment) * (size_t)count);
    return c;
}

// Appends a copy of the record and grows the list when needed. On failure it returns -1 and leaves
// list, count and capacity as they were. The record must not lie inside the list itself, because
// growing may move the block before the record is read.
int image_list_append(Attachment **list, int32_t *count, int32_t *cap, const Attachment *a)
{
    if (!list || !count || !cap || !a || *count < 0)
        return -1;
    if (*count >= *cap || !*list) {
        // Starts at 4 and doubles: a full list of 4 grows to 8. The check before doubling prevents
        // overflow of the 32-bit capacity.
        int32_t ncap = *cap > 0 ? *cap : 4;
        while (ncap <= *count) {
            if (ncap > INT32_MAX / 2)
                return -1;
            ncap *= 2;
        }
        Attachment *n = static_cast<Attachment *>(realloc(*list, sizeof(Attachment) * (size_t)ncap));
        if (!n)
            return -1;
        *list = n;
        *cap = ncap;
    }
    (*list)[(*count)++] = *a;
    return 0;
}

// Builds the form that image_list_from_json reads back; the caller owns the object. Unknown pixel
// sizes and empty detail or origin are left out.
cJSON *image_to_json(const Attachment *a)
{
    if (!a)
        return nullptr;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    bool ok = cJSON_AddStringToObject(o, "id", a->id) && cJSON_AddStringToObject(o, "name", a->name) &&
              cJSON_AddStringToObject(o, "mime", a->mime) && cJSON_AddStringToObject(o, "rel", a->rel) &&
              cJSON_AddNumberToObject(o, "bytes", (double)a->bytes);
    if (ok && a->width > 0 && a->height > 0)
        ok = cJSON_AddNumberToObject(o, "width", a->width) && cJSON_AddNumberToObject(o, "height", a->height);
    if (ok && a->detail[0])
        ok = cJSON_AddStringToObject(o, "detail", a->detail);
    if (ok && a->origin[0])
        ok = cJSON_AddStringToObject(o, "origin", a->origin);
    // One failed addition discards the whole object, so a record is never written with fields
    // missing for lack of memory.
    if (!ok) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}

// Rebuilds a list from saved records. Null stands for no array, no usable element or no memory,
// with the count at 0.
Attachment *image_list_from_json(const cJSON *array, int32_t *out_count)
{
    if (out_count)
        *out_count = 0;
    if (!cJSON_IsArray(array))
        return nullptr;
    Attachment *list = nullptr;
    int32_t count = 0, cap = 0;
    const cJSON *el;
    cJSON_ArrayForEach(el, array)
    {
        if (!cJSON_IsObject(el))
            continue;
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(el, "id");
        const cJSON *rel = cJSON_GetObjectItemCaseSensitive(el, "rel");
        // Id and file name are required, and the name must pass the same check as when it was
        // stored. An element that fails is skipped and the rest are still read.
        if (!cJSON_IsString(id) || !cJSON_IsString(rel) || !image_name_ok(rel->valuestring))
            continue;
        Attachment a;
        memset(&a, 0, sizeof a);
        copy_field(a.id, sizeof a.id, id->valuestring);
        copy_field(a.rel, sizeof a.rel, rel->valuestring);
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(el, "name");
        // Missing optional fields get defaults, so incomplete records still load: the name falls
        // back to the id, the type to a general one and the numbers to 0.
        copy_field(a.name, sizeof a.name, cJSON_IsString(v) ? v->valuestring : a.id);
        v = cJSON_GetObjectItemCaseSensitive(el, "mime");
        copy_field(a.mime, sizeof a.mime, cJSON_IsString(v) ? v->valuestring : "image/*");
        v = cJSON_GetObjectItemCaseSensitive(el, "bytes");
        a.bytes = cJSON_IsNumber(v) && v->valuedouble > 0 ? (int64_t)v->valuedouble : 0;
        v = cJSON_GetObjectItemCaseSensitive(el, "width");
        a.width = cJSON_IsNumber(v) ? v->valueint : 0;
        v = cJSON_GetObjectItemCaseSensitive(el, "height");
        a.height = cJSON_IsNumber(v) ? v->valueint : 0;
        v = cJSON_GetObjectItemCaseSensitive(el, "detail");
        copy_field(a.detail, sizeof a.detail, cJSON_IsString(v) ? v->valuestring : "auto");
        v = cJSON_GetObjectItemCaseSensitive(el, "origin");
        copy_field(a.origin, sizeof a.origin, cJSON_IsString(v) ? v->valuestring : "");
        // If the list cannot grow, the records read so far are kept and returned.
        if (image_list_append(&list, &count, &cap, &a) != 0)
            break;
    }
    if (count == 0) {
        free(list);
        return nullptr;
    }
    if (out_count)
        *out_count = count;
    return list;
}
