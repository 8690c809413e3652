/* The Python package's face of libdeltawright: the whole-buffer make and
 * apply (one call, the GIL released, the result written straight into the
 * bytes object returned), the streaming maker and applier for the file
 * functions (one call per block), and the record reader. Everything else,
 * the exceptions and the files, is deltawright/__init__.py's. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deltawright/deltawright.h>

#include <stdint.h>
#include <string.h>

/* A buffer's bytes, read-only, as the library takes them. */
static int take_buffer(PyObject* object, Py_buffer* view, const char* what) {
    if (PyUnicode_Check(object) ||
        PyObject_GetBuffer(object, view, PyBUF_SIMPLE | PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "%s must be bytes-like (bytes, bytearray, memoryview), not %s", what,
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    return 0;
}

/* Both inputs of a call, or neither (an exception set). */
static int take_buffers(PyObject* first_object, const char* first_what, Py_buffer* first,
                        PyObject* second_object, const char* second_what, Py_buffer* second) {
    if (take_buffer(first_object, first, first_what) != 0) {
        return -1;
    }
    if (take_buffer(second_object, second, second_what) != 0) {
        PyBuffer_Release(first);
        return -1;
    }
    return 0;
}

/* (error, position): what __init__.py raises PatchError from. */
static PyObject* failure(unsigned error, uint64_t position) {
    return Py_BuildValue("(OIK)", Py_None, error, (unsigned long long)position);
}

/* Grows (or, at the end, shrinks) a bytes object this function owns. */
static int resize(PyObject** bytes, size_t size) {
    if (size > (size_t)PY_SSIZE_T_MAX) {
        PyErr_NoMemory();
        return -1;
    }
    return _PyBytes_Resize(bytes, (Py_ssize_t)size);
}

/* make(original, updated) -> (patch, 0, 0) or (None, error, position) */
static PyObject* native_make(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *original_object, *updated_object;
    if (!PyArg_ParseTuple(args, "OO:make", &original_object, &updated_object)) {
        return NULL;
    }
    Py_buffer original, updated;
    if (take_buffers(original_object, "original", &original, updated_object, "updated", &updated) !=
        0) {
        return NULL;
    }
    /* A first guess at the patch's size, doubled whenever it is full. */
    size_t capacity = (size_t)updated.len / 16 + 4096;
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
    PyObject* result = NULL;
    dw_maker maker;
    dw_maker_init(&maker);
    dw_in_buffer u = {(const uint8_t*)updated.buf, (size_t)updated.len, 0};
    dw_in_buffer o = {(const uint8_t*)original.buf, (size_t)original.len, 0};
    size_t written = 0;
    while (out != NULL) {
        dw_out_buffer w = {(uint8_t*)PyBytes_AS_STRING(out) + written, capacity - written, 0};
        dw_make_status status;
        Py_BEGIN_ALLOW_THREADS for (;;) {
            status = dw_make(&maker, &u, &o, &w);
            if (status == DW_MAKE_NEED_UPDATED) {
                dw_maker_end_updated(&maker);
            } else if (status == DW_MAKE_NEED_ORIGINAL) {
                dw_maker_end_original(&maker);
            } else {
                break;
            }
        }
        Py_END_ALLOW_THREADS written += w.pos;
        if (status == DW_MAKE_NEED_OUTPUT) {
            capacity *= 2;
            if (resize(&out, capacity) != 0) {
                out = NULL;
            }
            continue;
        }
        if (status == DW_MAKE_ERROR) {
            Py_DECREF(out);
            result = failure(maker.error, maker.position);
        } else if (resize(&out, written) == 0) {
            result = Py_BuildValue("(NII)", out, 0u, 0u);
        }
        break;
    }
    PyBuffer_Release(&original);
    PyBuffer_Release(&updated);
    return result;
}

/* apply(original, patch) -> (result, first_unchanged, any_changed) or
 * (None, error, position) */
static PyObject* native_apply(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *original_object, *patch_object;
    if (!PyArg_ParseTuple(args, "OO:apply", &original_object, &patch_object)) {
        return NULL;
    }
    Py_buffer original, patch;
    if (take_buffers(original_object, "original", &original, patch_object, "patch", &patch) != 0) {
        return NULL;
    }
    /* The result is the original, then the add records' data: never more
     * than the original and the patch together. */
    const size_t capacity = (size_t)original.len + (size_t)patch.len;
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
    PyObject* result = NULL;
    if (out != NULL) {
        dw_applier applier;
        dw_applier_init(&applier);
        dw_in_buffer p = {(const uint8_t*)patch.buf, (size_t)patch.len, 0};
        dw_in_buffer o = {(const uint8_t*)original.buf, (size_t)original.len, 0};
        dw_out_buffer w = {(uint8_t*)PyBytes_AS_STRING(out), capacity, 0};
        dw_apply_status status;
        Py_BEGIN_ALLOW_THREADS for (;;) {
            status = dw_apply(&applier, &p, &o, &w);
            if (status == DW_APPLY_NEED_PATCH) {
                dw_applier_end_patch(&applier);
            } else if (status == DW_APPLY_NEED_ORIGINAL) {
                dw_applier_end_original(&applier);
            } else {
                break; /* never NEED_OUTPUT: the capacity holds any result */
            }
        }
        Py_END_ALLOW_THREADS if (status != DW_APPLY_DONE) {
            Py_DECREF(out);
            result = status == DW_APPLY_ERROR
                         ? failure(applier.reader.error, applier.reader.error_position)
                         : PyErr_Format(PyExc_RuntimeError, "the applier stopped: %d", status);
        }
        else if (resize(&out, w.pos) == 0) {
            result = Py_BuildValue("(NKi)", out, (unsigned long long)applier.first_unchanged,
                                   applier.any_changed != 0);
        }
    }
    PyBuffer_Release(&original);
    PyBuffer_Release(&patch);
    return result;
}

/* ---- The record reader, some records per call ---- */

typedef struct {
    PyObject_HEAD dw_reader reader;
} Reader;

static PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    unsigned long long original_size = DW_SIZE_UNKNOWN;
    static char* names[] = {"original_size", NULL};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|K:Reader", names, &original_size)) {
        return NULL;
    }
    Reader* r = (Reader*)type->tp_alloc(type, 0);
    if (r != NULL) {
        dw_reader_init(&r->reader, original_size);
    }
    return (PyObject*)r;
}

/* read(rest, limit) -> ([(command, offset, data), ...], used, error,
 * position, ended): up to `limit` whole records from `rest`, the rest of
 * the patch (so that a record's data lie whole in it); at its end, the
 * patch's verdict (ended 1; error 0: valid). */
static PyObject* reader_read(Reader* self, PyObject* args) {
    PyObject* rest_object;
    Py_ssize_t limit;
    if (!PyArg_ParseTuple(args, "On:read", &rest_object, &limit)) {
        return NULL;
    }
    Py_buffer rest;
    if (take_buffer(rest_object, &rest, "patch") != 0) {
        return NULL;
    }
    dw_reader* reader = &self->reader;
    PyObject* list = PyList_New(0);
    dw_in_buffer in = {(const uint8_t*)rest.buf, (size_t)rest.len, 0};
    const uint8_t* data = NULL; /* the current record's data, whole in `rest` */
    int command = 0, ended = 0;
    uint32_t offset = 0;
    while (list != NULL && PyList_GET_SIZE(list) < limit) {
        dw_read_event event = dw_reader_next(reader, &in);
        if (event == DW_READ_MORE) {
            event = dw_reader_finish(reader);
            ended = 1;
        }
        if (event == DW_READ_END || event == DW_READ_ERROR) {
            ended = 1;
            break;
        }
        if (event == DW_READ_REPLACE || event == DW_READ_ADD) {
            command = event == DW_READ_ADD;
            offset = reader->offset;
            data = in.data + in.pos;
            continue;
        }
        /* DW_READ_DATA: the record is whole once its last byte is handed. */
        if (reader->data + reader->data_size == data + reader->length) {
            PyObject* record = Py_BuildValue("(iIy#)", command, offset, (const char*)data,
                                             (Py_ssize_t)reader->length);
            if (record == NULL || PyList_Append(list, record) != 0) {
                Py_CLEAR(list);
            }
            Py_XDECREF(record);
        }
    }
    PyBuffer_Release(&rest);
    if (list == NULL) {
        return NULL;
    }
    const unsigned error = reader->error;
    return Py_BuildValue("(NnIKi)", list, (Py_ssize_t)in.pos, error,
                         (unsigned long long)reader->error_position, ended);
}

static PyMethodDef reader_methods[] = {
    {"read", (PyCFunction)reader_read, METH_VARARGS, "Some records: see _native.c."},
    {NULL, NULL, 0, NULL}};

static PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "deltawright._native.Reader",
    .tp_basicsize = sizeof(Reader),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The record reader, for an original of original_size bytes (or unknown).",
    .tp_new = reader_new,
    .tp_methods = reader_methods,
};

/* ---- The streaming maker and applier, one block per call ---- */

typedef struct {
    PyObject_HEAD dw_applier applier;
    dw_maker maker;
    int is_maker;
} Stream;

static PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    int is_maker = 0;
    static char* names[] = {"maker", NULL};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:Stream", names, &is_maker)) {
        return NULL;
    }
    Stream* s = (Stream*)type->tp_alloc(type, 0);
    if (s != NULL) {
        s->is_maker = is_maker;
        dw_applier_init(&s->applier);
        dw_maker_init(&s->maker);
    }
    return (PyObject*)s;
}

/* step(first, second, out, ends) -> (status, first_used, second_used,
 * out_used): one call of dw_apply (first: the patch, second: the original)
 * or of dw_make (first: the updated bytes, second: the original). `ends`:
 * bit 1 once the first stream has no more bytes, bit 2 the second. */
static PyObject* stream_step(Stream* s, PyObject* args) {
    PyObject *first_object, *second_object, *out_object;
    int ends;
    if (!PyArg_ParseTuple(args, "OOOi:step", &first_object, &second_object, &out_object, &ends)) {
        return NULL;
    }
    Py_buffer first, second, out;
    if (take_buffers(first_object, "input", &first, second_object, "original", &second) != 0) {
        return NULL;
    }
    if (PyObject_GetBuffer(out_object, &out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        PyBuffer_Release(&first);
        PyBuffer_Release(&second);
        return NULL;
    }
    dw_in_buffer a = {(const uint8_t*)first.buf, (size_t)first.len, 0};
    dw_in_buffer b = {(const uint8_t*)second.buf, (size_t)second.len, 0};
    dw_out_buffer w = {(uint8_t*)out.buf, (size_t)out.len, 0};
    int status;
    Py_BEGIN_ALLOW_THREADS if (s->is_maker) {
        if ((ends & 1) && !s->maker.updated_ended_) {
            dw_maker_end_updated(&s->maker);
        }
        if ((ends & 2) && !s->maker.original_ended_) {
            dw_maker_end_original(&s->maker);
        }
        status = dw_make(&s->maker, &a, &b, &w);
    }
    else {
        if ((ends & 1) && !s->applier.patch_ended_) {
            dw_applier_end_patch(&s->applier);
        }
        if ((ends & 2) && !s->applier.original_ended_) {
            dw_applier_end_original(&s->applier);
        }
        status = dw_apply(&s->applier, &a, &b, &w);
    }
    Py_END_ALLOW_THREADS PyBuffer_Release(&first);
    PyBuffer_Release(&second);
    PyBuffer_Release(&out);
    return Py_BuildValue("(innn)", status, (Py_ssize_t)a.pos, (Py_ssize_t)b.pos, (Py_ssize_t)w.pos);
}

/* The fault, or the applier's origin check: (error, position,
 * first_unchanged, any_changed). */
static PyObject* stream_outcome(Stream* s, PyObject* unused) {
    (void)unused;
    if (s->is_maker) {
        return Py_BuildValue("(IKKi)", (unsigned)s->maker.error,
                             (unsigned long long)s->maker.position,
                             (unsigned long long)DW_SIZE_UNKNOWN, 0);
    }
    return Py_BuildValue("(IKKi)", (unsigned)s->applier.reader.error,
                         (unsigned long long)s->applier.reader.error_position,
                         (unsigned long long)s->applier.first_unchanged,
                         s->applier.any_changed != 0);
}

static PyMethodDef stream_methods[] = {
    {"step", (PyCFunction)stream_step, METH_VARARGS, "One call of the library: see _native.c."},
    {"outcome", (PyCFunction)stream_outcome, METH_NOARGS, "The fault and the origin check."},
    {NULL, NULL, 0, NULL}};

static PyTypeObject StreamType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "deltawright._native.Stream",
    .tp_basicsize = sizeof(Stream),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The streaming applier, or with maker=True the streaming maker.",
    .tp_new = stream_new,
    .tp_methods = stream_methods,
};

static PyObject* native_error_text(PyObject* self, PyObject* args) {
    (void)self;
    unsigned error;
    if (!PyArg_ParseTuple(args, "I:error_text", &error)) {
        return NULL;
    }
    return PyUnicode_FromString(dw_error_text((dw_error)error));
}

static PyMethodDef methods[] = {
    {"make", native_make, METH_VARARGS,
     "make(original, updated) -> (patch, 0, 0) or (None, error, position)"},
    {"apply", native_apply, METH_VARARGS,
     "apply(original, patch) -> (result, first_unchanged, any_changed) or (None, error, position)"},
    {"error_text", native_error_text, METH_VARARGS, "The library's text of a dw_error."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT,
                                    "deltawright._native",
                                    "libdeltawright for the deltawright package.",
                                    -1,
                                    methods,
                                    NULL,
                                    NULL,
                                    NULL,
                                    NULL};

PyMODINIT_FUNC PyInit__native(void) {
    if (PyType_Ready(&StreamType) != 0 || PyType_Ready(&ReaderType) != 0) {
        return NULL;
    }
    PyObject* m = PyModule_Create(&module);
    if (m == NULL) {
        return NULL;
    }
    Py_INCREF(&StreamType);
    Py_INCREF(&ReaderType);
    if (PyModule_AddObject(m, "Stream", (PyObject*)&StreamType) != 0 ||
        PyModule_AddObject(m, "Reader", (PyObject*)&ReaderType) != 0 ||
        PyModule_AddStringConstant(m, "version", dw_version_string()) != 0 ||
        PyModule_AddObject(m, "SIZE_UNKNOWN", PyLong_FromUnsignedLongLong(DW_SIZE_UNKNOWN)) != 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
