// Watches, from inside the program's process (LD_PRELOAD), which JavaScript
// context WebKit serialises each reply of the command channel in.
//
// WebKit makes a script message's value, and serialises its reply's value,
// in one JavaScript context of its own (JSGlobalContextCreate, a new
// virtual machine each time) that it drops once unused for some seconds and
// makes anew at its next use. A reply value that belongs to another context
// than the newest one WebKit made is serialised across two virtual machines:
// the fault that left freed strings in an atom table and crashed the
// program. This library stands between WebKit and the two functions and
// notes, one line each, into the file named by OSTREL_REPLY_WATCH:
//   <pid> context <address>             WebKit made a context
//   <pid> reply <address>               a reply, made in that context
//   <pid> fault <text>                  a reply of another context
// Every other process the variable reaches (the driver, the page's
// processes) only passes the calls through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef void* (*CreateFn)(void*);
typedef void (*ReturnFn)(void*, void*);
typedef void* (*GetContextFn)(void*);

static void* newest;  // the newest context WebKit made (main thread only, as WebKit calls both)
static int replying;

static void note(const char* format, ...) {
  static int fd = -2;
  if (fd == -2) {
    const char* path = getenv("OSTREL_REPLY_WATCH");
    fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }
  if (fd < 0) return;
  char line[256];
  int n = snprintf(line, sizeof line, "%d ", (int)getpid());
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  va_end(args);
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  if (write(fd, line, (size_t)n) < 0) return;
}

void* JSGlobalContextCreate(void* global_class) {
  static CreateFn real;
  if (!real) real = (CreateFn)dlsym(RTLD_NEXT, "JSGlobalContextCreate");
  void* context = real(global_class);
  newest = context;
  note("context %p", context);
  if (replying) note("fault a reply serialised in context %p, made while serialising it", context);
  return context;
}

void webkit_script_message_reply_return_value(void* reply, void* value) {
  static ReturnFn real;
  static GetContextFn value_context, global_context;
  if (!real) {
    real = (ReturnFn)dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value");
    value_context = (GetContextFn)dlsym(RTLD_DEFAULT, "jsc_value_get_context");
    global_context = (GetContextFn)dlsym(RTLD_DEFAULT, "_Z22jscContextGetJSContextP11_JSCContext");
  }
  void* context = value_context && global_context && value ? global_context(value_context(value)) : NULL;
  if (context != newest) note("fault a reply of context %p serialised while WebKit's context is %p", context, newest);
  else note("reply %p", context);
  replying = 1;
  real(reply, value);
  replying = 0;
}
