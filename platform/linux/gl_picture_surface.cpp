// The picture drawing of every Linux presentation surface, whichever way its pictures reach the
// screen (gl_target.h): the sharpening I420 shader, the overlay cursor, the pause picture, the
// drawable wait on fences and the kept copy; see platform/video_presenter.h.
//
// One OpenGL context per surface. Calls come from the render thread (pictures) and the decode
// thread (the pause picture); each call takes the surface's lock and makes the context current
// for its own length, so the two threads never share a current context.
//
// What the original design did with its display's drawables maps as follows: "waiting for a
// drawable" is waiting for the fence of the presentation two back (at most two in flight), with a
// one-second bound after which the drawable counts as missing; "commit" is the swap call; the
// completion handler is a fence polled on later calls.
#include <epoxy/gl.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>

#include "platform/linux/gl_target.h"
#include "platform/present_path.h"

namespace quorvin::platform::linux_backend {

namespace {

// Draws I420 pictures, an optional cursor and a text picture for pauses through OpenGL, and tracks
// how long each presentation takes to leave the GPU. A surface is usable once setUp has built the
// shaders and textures. A picture then goes through one path: collect finished fences, wait for a
// free slot, upload the planes, draw, and let finish copy, swap and fence. The pause picture skips
// the wait but shares finish, so its fence joins the same queue. That queue, the GL objects and
// the caches are shared by the calling threads under one mutex.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Checked before a picture is drawn: the wait brings the queue down to one, and finish adds the
// second.
constexpr int kMaxInFlight = 2;
// The bound applies to each fence waited for, not to the whole wait.
constexpr uint64_t kDrawableTimeoutNs = 1'000'000'000;

// The six corners come from gl_VertexID, so no vertex buffer is needed. The quad shrinks along one
// axis to keep the picture's aspect: 1920 x 1080 in a 1000 x 1000 drawable has aspects 1.778 and
// 1, so s.y becomes 0.5625 and bars stay above and below. The v coordinate is flipped because the
// planes start with the top row while GL's y points up.
const char* kVideoVertex = R"(#version 330 core
uniform vec2 viewportSize;
uniform vec2 videoSize;
out vec2 uv;
const vec2 corners[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                                vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
void main() {
    vec2 p = corners[gl_VertexID];
    float srcAspect = videoSize.x / videoSize.y;
    float dstAspect = viewportSize.x / viewportSize.y;
    vec2 s = vec2(1.0);
    if (srcAspect > dstAspect) s.y = dstAspect / srcAspect; else s.x = srcAspect / dstAspect;
    gl_Position = vec4(p * s, 0.0, 1.0);
    uv = vec2((p.x + 1.0) * 0.5, (1.0 - p.y) * 0.5);
}
)";

// Luma unsharp mask (four-neighbour blur, amount 0.45), then BT.709 limited range to RGB.
const char* kVideoFragment = R"(#version 330 core
in vec2 uv;
uniform sampler2D texY;
uniform sampler2D texU;
uniform sampler2D texV;
uniform vec2 lumaTexel;
out vec4 color;
void main() {
    float c = texture(texY, uv).r;
    float blur = 0.25 * (texture(texY, uv - vec2(lumaTexel.x, 0.0)).r + texture(texY, uv + vec2(lumaTexel.x, 0.0)).r +
                         texture(texY, uv - vec2(0.0, lumaTexel.y)).r + texture(texY, uv + vec2(0.0, lumaTexel.y)).r);
    float y = clamp(c + (c - blur) * 0.45, 0.0, 1.0);
    float Y = (y - 16.0 / 255.0) * 255.0 / 219.0;
    float cb = (texture(texU, uv).r - 128.0 / 255.0) * 255.0 / 224.0;
    float cr = (texture(texV, uv).r - 128.0 / 255.0) * 255.0 / 224.0;
    vec3 rgb = vec3(Y + 1.5748 * cr, Y - 0.1873 * cb - 0.4681 * cr, Y + 1.8556 * cb);
    color = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// A textured quad in drawable pixels (y down): the overlay cursor and the pause picture.
const char* kQuadVertex = R"(#version 330 core
uniform vec2 viewportSize;
uniform vec2 quadPos;
uniform vec2 quadSize;
out vec2 uv;
const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
void main() {
    vec2 k = corners[gl_VertexID];
    vec2 p = quadPos + k * quadSize;
    vec2 ndc = p / viewportSize * 2.0 - 1.0;
    gl_Position = vec4(ndc.x, -ndc.y, 0.0, 1.0);
    uv = k;
}
)";

// Alpha is passed on untouched; whether it has an effect depends on the blend state the caller has
// set.
const char* kQuadFragment = R"(#version 330 core
in vec2 uv;
uniform sampler2D tex;
out vec4 color;
void main() { color = texture(tex, uv); }
)";

// The default overlay cursor: a 12 x 16 arrow, black outline, white inside.
const char* const kArrow[16] = {
    "X...........", "XX..........", "XoX.........", "XooX........", "XoooX.......", "XooooX......",
    "XoooooX.....", "XooooooX....", "XoooooooX...", "XooooooooX..", "XoooooX.....", "XooXooX.....",
    "XX..XooX....", "X....XooX...", "......XoX...", ".......XX...",
};

// Turns the letters into RGBA bytes with straight alpha: X is opaque black, o opaque white and a
// dot fully transparent. Row 2, column 1 is an o, so the four bytes from offset (2 * 12 + 1) * 4 =
// 100 are all 255.
OverlayCursorImage arrowImage() {
    OverlayCursorImage a;
    a.width = 12;
    a.height = 16;
    a.rgba.resize(12 * 16 * 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 12; ++x) {
            uint8_t* p = &a.rgba[static_cast<size_t>(y * 12 + x) * 4];
            const char c = kArrow[y][x];
            const uint8_t v = c == 'o' ? 255 : 0;
            p[0] = p[1] = p[2] = v;
            p[3] = c == '.' ? 0 : 255;
        }
    return a;
}

// Returns 0 on failure, after putting the driver's message in log and deleting the shader. Needs a
// current context, like the other GL helpers below.
GLuint compile(GLenum type, const char* source, std::string* log) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // The zeroed buffer is one byte longer than the size passed on, so the text is terminated
        // even if the driver writes nothing.
        char buf[1024] = {};
        glGetShaderInfoLog(s, sizeof buf - 1, nullptr, buf);
        if (log) *log = buf;
        glDeleteShader(s);
        return 0;
    }
    return s;
}

GLuint link(const char* vs, const char* fs, std::string* log) {
    GLuint v = compile(GL_VERTEX_SHADER, vs, log);
    // The fragment shader is not compiled once the vertex shader has failed, so log keeps the
    // first message.
    GLuint f = v ? compile(GL_FRAGMENT_SHADER, fs, log) : 0;
    if (!v || !f) {
        if (v) glDeleteShader(v);
        return 0;
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, v);
    glAttachShader(p, f);
    glLinkProgram(p);
    // GL only marks an attached shader for deletion; it lives on until the program goes, so
    // nothing has to keep these names.
    glDeleteShader(v);
    glDeleteShader(f);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char buf[1024] = {};
        glGetProgramInfoLog(p, sizeof buf - 1, nullptr, buf);
        if (log) *log = buf;
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

// Storage comes later, with the first upload. The min filter must be set because GL's default
// expects mipmaps, and these textures have a single level, which would make them incomplete.
// Clamping makes the sharpening taps beyond the border read the edge pixel instead of the opposite
// side.
GLuint makeTexture(GLint filter) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

// One presentation the GPU may still be working on; committedNs is the steady clock right after
// its swap returned.
struct InFlight {
    GLsync fence = nullptr;
    int64_t committedNs = 0;
};

// Public methods that touch changing state take mutex_ themselves, and the private helpers expect
// it to be held. The mutex is not recursive, so a helper must not call a public method that locks.
class GlPictureSurface final : public PresentationSurface {
public:
    explicit GlPictureSurface(std::unique_ptr<GlTarget> target) : target_(std::move(target)) {}

    ~GlPictureSurface() override {
        std::lock_guard<std::mutex> lock(mutex_);
        {
            // If the context cannot be bound, the single deletions are skipped and the objects are
            // left to go with the context.
            if (makeCurrent()) {
                for (auto& f : inFlight_) glDeleteSync(f.fence);
                inFlight_.clear();
                // GL ignores texture names that are 0, so this also works after a setup that
                // stopped before making them.
                GLuint textures[] = {texY_, texU_, texV_, cursorTex_, pauseTex_};
                glDeleteTextures(5, textures);
                if (program_) glDeleteProgram(program_);
                if (quadProgram_) glDeleteProgram(quadProgram_);
                if (vao_) glDeleteVertexArrays(1, &vao_);
                if (fbo_) glDeleteFramebuffers(1, &fbo_);
                if (colour_) glDeleteRenderbuffers(1, &colour_);
                releaseCurrent();
            }
        }
        // The context and its drawable go with the target, after the objects made in them.
        target_.reset();
    }

    // Must succeed before any picture is drawn; makeGlPictureSurface calls it once and drops the
    // surface if it fails.
    bool setUp(std::string* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!makeCurrent()) {
            if (error) *error = "the context could not be made current";
            return false;
        }
        const bool ok = setUpGl(error);
        releaseCurrent();
        return ok;
    }

    PresentResult present(const I420Picture& picture, ViewSize view, const OverlayCursorPosition* cursor) override {
        return draw(picture, view, cursor, nullptr);
    }

    // Placement and cursor exclude each other: this call passes no cursor, and present passes no
    // placement.
    PresentResult presentInto(const I420Picture& picture, ViewSize view, const RectF& dest) override {
        return draw(picture, view, nullptr, &dest);
    }

    ViewSize surfaceSize() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return target_->windowSize();
    }

    void setOverlayCursorImage(const OverlayCursorImage& image) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A 32 x 32 image needs at least 4096 bytes. Anything shorter or without a positive size
        // is replaced by the arrow, so the later upload cannot read past the buffer.
        const bool usable = image.width > 0 && image.height > 0 &&
                            image.rgba.size() >= static_cast<size_t>(image.width) * image.height * 4;
        cursorImage_ = usable ? image : arrowImage();
        // No GL call is made here, as the context is not current; the upload waits for the next
        // picture with a visible cursor.
        cursorDirty_ = true;
    }

private:
    // Both presentations: the drawable wait, the planes, the sharpening shader, the swap and its
    // fence. `dest` (drawable pixels, y down) is the caller's placement; without it the shader
    // fits the picture itself.
    PresentResult draw(const I420Picture& picture, ViewSize view, const OverlayCursorPosition* cursor,
                       const RectF* dest) {
        PresentResult result;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!makeCurrent()) return result;
        // Fences that are already done are collected first, without blocking, so the wait below
        // starts from an up-to-date queue.
        pollCompletions(&result.completedUs);
        if (!waitForDrawable(&result)) {
            result.outcome = PresentOutcome::NoDrawable;
            releaseCurrent();
            return result;
        }
        int dw = 0, dh = 0;
        drawableSize(view, picture.width(), picture.height(), &dw, &dh);
        if (dw < 1 || dh < 1) {
            releaseCurrent();
            return result;
        }
        // Binding needs the final size, because offscreen it also resizes the framebuffer's
        // storage.
        bindTarget(dw, dh);
        uploadPlanes(picture);
        glViewport(0, 0, dw, dh);
        glDisable(GL_BLEND);
        glClearColor(0, 0, 0, 1);
        // Clearing covers the whole drawable whatever the viewport is, which blackens the area the
        // picture leaves free.
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(program_);
        // A placement without a positive width and height is ignored, and the picture is fitted to
        // the drawable instead.
        const bool placed = dest && dest->width > 0 && dest->height > 0;
        // Flipping the y axis by example: in a drawable 1080 high, a box at y 100 with height 500
        // gets a GL origin of 1080 - 100 - 500 = 480.
        if (placed) {
            // GL's viewport origin is the bottom left; the placement's is the top left. The quad
            // then fills the viewport: the shader's own fit sees equal aspects.
            glViewport(static_cast<GLint>(std::lround(dest->x)),
                       static_cast<GLint>(std::lround(dh - dest->y - dest->height)),
                       static_cast<GLsizei>(std::lround(dest->width)), static_cast<GLsizei>(std::lround(dest->height)));
        }
        const int shownW = placed ? static_cast<int>(std::lround(dest->width)) : dw;
        const int shownH = placed ? static_cast<int>(std::lround(dest->height)) : dh;
        setLumaFilter(shownOneToOne(picture.width(), picture.height(), shownW, shownH) ? GL_NEAREST : GL_LINEAR);
        glUniform2f(glGetUniformLocation(program_, "viewportSize"),
                    placed ? static_cast<float>(picture.width()) : static_cast<float>(dw),
                    placed ? static_cast<float>(picture.height()) : static_cast<float>(dh));
        glUniform2f(glGetUniformLocation(program_, "videoSize"), static_cast<float>(picture.width()),
                    static_cast<float>(picture.height()));
        // The distance between neighbouring luma pixels in texture coordinates, 1/1920 across for
        // a picture 1920 wide; the blur taps step by it.
        glUniform2f(glGetUniformLocation(program_, "lumaTexel"), 1.0f / static_cast<float>(picture.width()),
                    1.0f / static_cast<float>(picture.height()));
        // The uploads and the filter change bind textures on whichever unit was active last, so
        // all three units are bound again here to match the sampler numbers from setUpGl.
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texY_);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, texU_);
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, texV_);
        glBindVertexArray(vao_);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // drawQuad works in pixels of the whole drawable, so the narrowed viewport must not
        // outlive the picture.
        if (placed) glViewport(0, 0, dw, dh);
        if (cursor && cursor->visible) {
            uploadCursorIfDirty();
            // The cursor position belongs to the picture, so the sprite is laid out from the
            // rectangle the picture occupies, not from the drawable's edges.
            const RectF video = videoRect(picture.width(), picture.height(), dw, dh);
            const RectF sprite = overlaySpriteRect(video, picture.width(), picture.height(), cursorImage_, *cursor);
            glEnable(GL_BLEND);
            // Colour blends by straight alpha, while the alpha channel uses a source factor of 1
            // so that the drawable stays opaque: a cursor pixel of alpha 0.5 gives 0.5 + 1 * 0.5 =
            // 1. With the colour factors it would drop to 0.75.
            glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            drawQuad(cursorTex_, dw, dh, sprite);
            glDisable(GL_BLEND);
        }
        finish(dw, dh, &result);
        result.outcome = PresentOutcome::Presented;
        releaseCurrent();
        return result;
    }

public:
    bool presentPausePicture(const std::string& text, ViewSize view) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!makeCurrent()) return false;
        int dw = 0, dh = 0;
        // With no picture to go by, an offscreen surface falls back on the last presented size;
        // before any presentation that is 0 and the call returns false.
        drawableSize(view, 0, 0, &dw, &dh);
        if (dw < 1 || dh < 1) {
            releaseCurrent();
            return false;
        }
        // Laying out text is slow next to drawing a quad, so the texture is reused while text and
        // size stay the same.
        if (pauseWidth_ != dw || pauseHeight_ != dh || pauseText_ != text) drawPausePicture(text, dw, dh);
        bindTarget(dw, dh);
        glViewport(0, 0, dw, dh);
        glDisable(GL_BLEND);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // Cairo's pixels are premultiplied; drawn over black without blending they are exact.
        drawQuad(pauseTex_, dw, dh, RectF{0, 0, static_cast<float>(dw), static_cast<float>(dh)});
        // The timings of this swap are dropped, but its fence is queued, so its completion turns
        // up in the result of a later picture.
        PresentResult ignored;
        finish(dw, dh, &ignored);
        releaseCurrent();
        return true;
    }

    void setKeepLastPicture(bool keep) override {
        std::lock_guard<std::mutex> lock(mutex_);
        keepLast_ = keep;
    }

    // Takes no lock: target_ is not replaced while the surface lives.
    const char* presentPath() const override { return presentPathName(target_->path()); }

    // Gives false until a picture has been kept. Rows run from the top, four bytes a pixel, and
    // each output pointer may be null.
    bool lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_.empty()) return false;
        if (rgba) *rgba = last_;
        if (width) *width = lastWidth_;
        if (height) *height = lastHeight_;
        return true;
    }

private:
    bool makeCurrent() { return target_->makeCurrent(); }

    // The drawable: at most two presentations in flight. False when the oldest did not leave
    // the pipeline within the bound.
    bool waitForDrawable(PresentResult* result) {
        const int64_t waitStart = steadyNs();
        bool drawable = true;
        // A loop and not a single wait, because pause pictures join the queue without waiting and
        // can make it longer than two.
        while (static_cast<int>(inFlight_.size()) >= kMaxInFlight) {
            InFlight oldest = inFlight_.front();
            const GLenum r = glClientWaitSync(oldest.fence, GL_SYNC_FLUSH_COMMANDS_BIT, kDrawableTimeoutNs);
            // The fence stays queued after a timeout or a failed wait, so the next call waits for
            // the same one again.
            if (r == GL_TIMEOUT_EXPIRED || r == GL_WAIT_FAILED) {
                drawable = false;
                break;
            }
            result->completedUs.push_back((steadyNs() - oldest.committedNs) / 1000);
            glDeleteSync(oldest.fence);
            inFlight_.pop_front();
        }
        // Set on failure too, so a missing drawable still reports the time spent on it.
        result->drawableWaitNs = steadyNs() - waitStart;
        return drawable;
    }

    // Shown 1:1, the five luma taps read unfiltered: the same picture, and on a software
    // renderer a good part of the shader's time saved. Scaled, they interpolate.
    void setLumaFilter(GLint filter) {
        // Relies on lumaFilter_ matching what texY_ really has; setUpGl creates the texture with
        // GL_LINEAR, the field's initial value. Change both together.
        if (filter == lumaFilter_) return;
        glBindTexture(GL_TEXTURE_2D, texY_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        lumaFilter_ = filter;
    }
    void releaseCurrent() { target_->releaseCurrent(); }

    bool setUpGl(std::string* error) {
        program_ = link(kVideoVertex, kVideoFragment, error);
        quadProgram_ = link(kQuadVertex, kQuadFragment, error);
        // If just one program linked, its name stays in the member and the destructor deletes it.
        if (!program_ || !quadProgram_) return false;
        // The core profile refuses to draw without a bound vertex array, even though these shaders
        // read no attributes.
        glGenVertexArrays(1, &vao_);
        texY_ = makeTexture(GL_LINEAR);
        texU_ = makeTexture(GL_LINEAR);
        texV_ = makeTexture(GL_LINEAR);
        // Unfiltered sampling keeps the cursor's pixels hard-edged when it is scaled.
        cursorTex_ = makeTexture(GL_NEAREST);
        pauseTex_ = makeTexture(GL_LINEAR);
        glUseProgram(program_);
        // Sampler units are stored in the program, so they are set once here and draw only has to
        // bind textures to units 0, 1 and 2.
        glUniform1i(glGetUniformLocation(program_, "texY"), 0);
        glUniform1i(glGetUniformLocation(program_, "texU"), 1);
        glUniform1i(glGetUniformLocation(program_, "texV"), 2);
        glUseProgram(quadProgram_);
        glUniform1i(glGetUniformLocation(quadProgram_, "tex"), 0);
        cursorImage_ = arrowImage();
        cursorDirty_ = true;
        return glGetError() == GL_NO_ERROR;
    }

    // The caller's size wins, then the window's own, then the fallback, then the last presented
    // size. A window reporting 0 is not replaced by a fallback; the callers give up on it.
    void drawableSize(ViewSize view, int fallbackW, int fallbackH, int* w, int* h) {
        if (view.widthPx > 0 && view.heightPx > 0) {
            *w = view.widthPx;
            *h = view.heightPx;
            return;
        }
        if (target_->window()) {
            const ViewSize own = target_->windowSize();
            *w = own.widthPx;
            *h = own.heightPx;
            return;
        }
        *w = fallbackW > 0 ? fallbackW : lastWidth_;
        *h = fallbackH > 0 ? fallbackH : lastHeight_;
    }

    // The window's back buffer, or the offscreen framebuffer at the drawable size.
    void bindTarget(int w, int h) {
        if (target_->window()) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            return;
        }
        if (!fbo_) {
            glGenFramebuffers(1, &fbo_);
            glGenRenderbuffers(1, &colour_);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        // The remembered size starts at 0 x 0, so the first call allocates the storage and
        // attaches it. Later calls of the same size reuse it.
        if (fboWidth_ != w || fboHeight_ != h) {
            glBindRenderbuffer(GL_RENDERBUFFER, colour_);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
            fboWidth_ = w;
            fboHeight_ = h;
        }
    }

    void uploadPlane(GLuint texture, const uint8_t* data, int stride, int w, int h, int* allocW, int* allocH) {
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Row length counts pixels, which equal bytes in these one-byte planes. With a stride of
        // 1984 and a width of 1920, GL skips the 64 padding bytes after each row.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
        // New storage is made only when the size changes; otherwise the pixels are replaced in
        // place.
        if (*allocW != w || *allocH != h) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, data);
            *allocW = w;
            *allocH = h;
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, data);
        }
        // Put back to 0 because the cursor upload sets no row length and expects tightly packed
        // rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }

    void uploadPlanes(const I420Picture& p) {
        uploadPlane(texY_, p.y(), p.strideY(), p.width(), p.height(), &yW_, &yH_);
        // Chroma is halved both ways, so a 1920 x 1080 picture has U and V planes of 960 x 540.
        uploadPlane(texU_, p.u(), p.strideC(), p.width() / 2, p.height() / 2, &uW_, &uH_);
        uploadPlane(texV_, p.v(), p.strideC(), p.width() / 2, p.height() / 2, &vW_, &vH_);
    }

    void uploadCursorIfDirty() {
        if (!cursorDirty_) return;
        cursorDirty_ = false;
        glBindTexture(GL_TEXTURE_2D, cursorTex_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Storage is made anew each time, as the new image may differ in size from the last.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cursorImage_.width, cursorImage_.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, cursorImage_.rgba.data());
    }

    // Places the texture at r in drawable pixels with y down and expects the viewport to cover the
    // drawable. It leaves its own program bound and unit 0 active; blending is up to the caller.
    void drawQuad(GLuint texture, int dw, int dh, const RectF& r) {
        glUseProgram(quadProgram_);
        glUniform2f(glGetUniformLocation(quadProgram_, "viewportSize"), static_cast<float>(dw),
                    static_cast<float>(dh));
        glUniform2f(glGetUniformLocation(quadProgram_, "quadPos"), r.x, r.y);
        glUniform2f(glGetUniformLocation(quadProgram_, "quadSize"), r.width, r.height);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture);
        glBindVertexArray(vao_);
        glDrawArrays(GL_TRIANGLES, 0, 6);
    }

    void drawPausePicture(const std::string& text, int w, int h) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(s);
        PangoLayout* layout = pango_cairo_create_layout(cr);
        pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72.0);
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        // One fortieth of the height, but no less than 14 pixels: 1080 gives 27, while 480 would
        // give 12 and is raised to 14.
        const double size = std::max(static_cast<double>(h) / 40.0, 14.0);
        pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, text.c_str(), -1);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        cairo_set_source_rgba(cr, 0.55, 0.55, 0.55, 1.0);
        cairo_move_to(cr, (w - tw) / 2.0, (h - th) / 2.0);
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
        cairo_destroy(cr);
        // Cairo may hold back drawing, so it is flushed before the pixels are read directly.
        cairo_surface_flush(s);
        glBindTexture(GL_TEXTURE_2D, pauseTex_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // Cairo's stride is in bytes and GL's row length in pixels of four bytes, hence the
        // division.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, cairo_image_surface_get_stride(s) / 4);
        // ARGB32 in native (little-endian) order is B, G, R, A in memory.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, cairo_image_surface_get_data(s));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        cairo_surface_destroy(s);
        // Remembered last, as the key presentPausePicture compares to decide whether the texture
        // is still right.
        pauseWidth_ = w;
        pauseHeight_ = h;
        pauseText_ = text;
    }

    // Keeps the copy if asked, hands the picture to the display and fences it.
    void finish(int dw, int dh, PresentResult* result) {
        // The copy has to be read before the swap, after which the back buffer's content is
        // undefined.
        if (keepLast_) {
            last_.resize(static_cast<size_t>(dw) * dh * 4);
            std::vector<uint8_t> rows(last_.size());
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            if (target_->window()) glReadBuffer(GL_BACK);
            // GL returns the bottom row first, so the loop below turns the rows over: with a
            // height of 1080, row 0 of the copy comes from row 1079.
            glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
            const size_t stride = static_cast<size_t>(dw) * 4;
            for (int y = 0; y < dh; ++y)
                std::memcpy(&last_[static_cast<size_t>(y) * stride], &rows[static_cast<size_t>(dh - 1 - y) * stride],
                            stride);
        }
        // Recorded whether or not a copy is kept, because drawableSize falls back on this size.
        lastWidth_ = dw;
        lastHeight_ = dh;
        const int64_t before = steadyNs();
        target_->swap();
        const int64_t after = steadyNs();
        result->commitUs = (after - before) / 1000;
        // Issued after the drawing and the swap, so it signals once the GPU has finished the
        // commands before it.
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // When no fence could be made, the presentation is simply not tracked: it takes no slot
        // and reports no completion.
        if (fence) inFlight_.push_back({fence, after});
        // pollCompletions asks without the flush flag, so the fence must be sent to the GPU here
        // or polling might not see it signal.
        glFlush();
    }

    void pollCompletions(std::vector<int64_t>* completed) {
        // Fences of one context signal in the order they were issued, so the first unfinished one
        // ends the search.
        while (!inFlight_.empty()) {
            const GLenum r = glClientWaitSync(inFlight_.front().fence, 0, 0);
            if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) break;
            // Measured when the fence is noticed, not when it signalled, so the time includes the
            // gap until this call.
            completed->push_back((steadyNs() - inFlight_.front().committedNs) / 1000);
            glDeleteSync(inFlight_.front().fence);
            inFlight_.pop_front();
        }
    }

    // Mutable so that the const readers surfaceSize and lastPicture can lock it.
    mutable std::mutex mutex_;
    std::unique_ptr<GlTarget> target_;  // const after construction; reset only by the destructor
    GLuint program_ = 0, quadProgram_ = 0, vao_ = 0;
    GLuint texY_ = 0, texU_ = 0, texV_ = 0, cursorTex_ = 0, pauseTex_ = 0;
    GLint lumaFilter_ = GL_LINEAR;
    // The size each plane texture was last allocated with; uploadPlane compares and updates these.
    int yW_ = 0, yH_ = 0, uW_ = 0, uH_ = 0, vW_ = 0, vH_ = 0;
    GLuint fbo_ = 0, colour_ = 0;
    int fboWidth_ = 0, fboHeight_ = 0;
    OverlayCursorImage cursorImage_;
    bool cursorDirty_ = false;
    int pauseWidth_ = 0, pauseHeight_ = 0;
    std::string pauseText_;
    // Oldest first: finish appends at the back, and both the poll and the wait take from the
    // front.
    std::deque<InFlight> inFlight_;
    bool keepLast_ = false;
    std::vector<uint8_t> last_;
    int lastWidth_ = 0, lastHeight_ = 0;
};

}  // namespace

std::unique_ptr<PresentationSurface> makeGlPictureSurface(std::unique_ptr<GlTarget> target, std::string* error) {
    if (!target) {
        // A message already left by whoever failed to open the target is more exact, so it is not
        // overwritten.
        if (error && error->empty()) *error = "no OpenGL target";
        return nullptr;
    }
    auto surface = std::make_unique<GlPictureSurface>(std::move(target));
    // Dropping the surface here runs its destructor, which frees whatever the setup had made along
    // with the target.
    if (!surface->setUp(error)) return nullptr;
    return surface;
}

}  // namespace quorvin::platform::linux_backend
