/*
 * canvas-plus: small image helpers over the page's canvas, loaded by the
 * index page as a classic script before the application's modules, so that
 * its global `CanvasPlus` is there when the interface starts.
 *
 *   CanvasPlus.fit(w, h, boxW, boxH, mode)   size of an image fitted in a box
 *                                            ("contain" or "cover")
 *   CanvasPlus.create(w, h)                  a canvas of that size
 *   CanvasPlus.draw(ctx, image, box, mode)   the image drawn fitted and centred
 *   CanvasPlus.resize(image, w, h, mode)     a new canvas holding the fitted image
 *   CanvasPlus.toBlob(canvas, type, quality) a Promise of the encoded image
 *   CanvasPlus.load(url)                     a Promise of the decoded image
 */
(function (global) {
  'use strict';

  function fit(w, h, boxW, boxH, mode) {
    if (!(w > 0) || !(h > 0) || !(boxW > 0) || !(boxH > 0)) return { width: 0, height: 0, left: 0, top: 0 };
    var k = mode === 'cover' ? Math.max(boxW / w, boxH / h) : Math.min(boxW / w, boxH / h);
    var width = Math.round(w * k);
    var height = Math.round(h * k);
    return { width: width, height: height, left: Math.round((boxW - width) / 2), top: Math.round((boxH - height) / 2) };
  }

  function create(w, h) {
    var c = global.document.createElement('canvas');
    c.width = Math.max(1, Math.round(w));
    c.height = Math.max(1, Math.round(h));
    return c;
  }

  function sizeOf(image) {
    return {
      width: image.naturalWidth || image.videoWidth || image.width || 0,
      height: image.naturalHeight || image.videoHeight || image.height || 0,
    };
  }

  function draw(ctx, image, box, mode) {
    var s = sizeOf(image);
    var f = fit(s.width, s.height, box.width, box.height, mode);
    ctx.drawImage(image, (box.left || 0) + f.left, (box.top || 0) + f.top, f.width, f.height);
    return f;
  }

  function resize(image, w, h, mode) {
    var c = create(w, h);
    var ctx = c.getContext('2d');
    if (ctx) {
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      draw(ctx, image, { left: 0, top: 0, width: c.width, height: c.height }, mode);
    }
    return c;
  }

  function toBlob(canvas, type, quality) {
    return new Promise(function (resolve, reject) {
      canvas.toBlob(
        function (blob) {
          if (blob) resolve(blob);
          else reject(new Error('canvas-plus: image non encodée'));
        },
        type || 'image/jpeg',
        quality === undefined ? 0.92 : quality,
      );
    });
  }

  function load(url) {
    return new Promise(function (resolve, reject) {
      var img = new global.Image();
      img.decoding = 'async';
      img.onload = function () {
        resolve(img);
      };
      img.onerror = function () {
        reject(new Error('canvas-plus: image illisible : ' + url));
      };
      img.src = url;
    });
  }

  global.CanvasPlus = Object.freeze({ version: '1.0.0', fit: fit, create: create, draw: draw, resize: resize, toBlob: toBlob, load: load });
})(window);
