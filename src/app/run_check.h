// deltawright-apply --check [--seal MANIFEST] UPDATED PATCH ORIGINAL: the
// patch applied to ORIGINAL compared with UPDATED as it comes, nothing
// written but, when it passes and is asked for, the manifest.
#pragma once

// Opens the three inputs (and MANIFEST, as any output, before anything is
// read: a name that cannot be written is refused at once, and it may not be
// one of the inputs), reads them once, forward, together, and says where
// the result and UPDATED part. With MANIFEST, the sizes and SHA-256 digests
// of the three are written to it when the check passes. Returns the exit
// status: 0 when the result is UPDATED byte for byte, 1 when it is not or
// the patch is invalid, 2 for files, reads and writes.
int run_check(const char* updated_name, const char* patch_name, const char* original_name,
              const char* seal_name);
