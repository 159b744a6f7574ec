// Documents of the central service are shown as formatted HTML: only
// formatting survives (no scripts, frames, forms, event handlers or
// script URLs), whatever the service sends.
const DROP = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'FRAME', 'OBJECT', 'EMBED', 'FORM', 'INPUT', 'BUTTON', 'TEXTAREA', 'SELECT', 'LINK', 'META', 'BASE', 'SVG', 'MATH', 'TEMPLATE']);

export function sanitizeHtml(html: string): string {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  const walk = (el: Element) => {
    Array.from(el.children).forEach((child) => {
      if (DROP.has(child.tagName.toUpperCase())) {
        child.remove();
        return;
      }
      Array.from(child.attributes).forEach((a) => {
        const name = a.name.toLowerCase();
        const value = a.value.trim().toLowerCase();
        if (name.startsWith('on') || name === 'style' || name === 'srcdoc') child.removeAttribute(a.name);
        else if ((name === 'href' || name === 'src' || name === 'xlink:href' || name === 'action') && /^(javascript|data|vbscript):/.test(value.replace(/\s+/g, '')))
          child.removeAttribute(a.name);
      });
      walk(child);
    });
  };
  walk(doc.body);
  return doc.body.innerHTML;
}
