import { render } from "preact";
import { describe, expect, it } from "vitest";
import { isSafeUrl, Markdown, parseBlocks, parseInline } from "../../src/markdown";

function renderHtml(source: string): string {
  const host = document.createElement("div");
  render(<Markdown source={source} />, host);
  return host.innerHTML;
}

describe("blocks", () => {
  const cases: [string, string, unknown[]][] = [
    ["fenced code keeps its body", "```ts\nconst a = 1;\n\n  b\n```\nafter", [
      { kind: "code", language: "ts", body: "const a = 1;\n\n  b" },
      { kind: "paragraph", text: "after" },
    ]],
    ["an unclosed fence runs to the end", "```\n# not a heading\n- nor a list", [
      { kind: "code", language: null, body: "# not a heading\n- nor a list" },
    ]],
    ["a fence with c# is paragraph text", "```c#\nint x;", [{ kind: "paragraph", text: "```c#\nint x;" }]],
    ["a fence with two words is paragraph text", "```js extra\nx", [{ kind: "paragraph", text: "```js extra\nx" }]],
    ["a fence line ends a paragraph", "text\n```\ncode\n```", [
      { kind: "paragraph", text: "text" },
      { kind: "code", language: null, body: "code" },
    ]],
    ["headings of one to three marks", "# One\n##  Two  \n### Three", [
      { kind: "heading", level: 1, text: "One" },
      { kind: "heading", level: 2, text: "Two" },
      { kind: "heading", level: 3, text: "Three" },
    ]],
    ["no space or four marks make no heading", "#tag\n#### four", [{ kind: "paragraph", text: "#tag\n#### four" }]],
    ["rule", "a\n---  \nb", [{ kind: "paragraph", text: "a" }, { kind: "rule" }, { kind: "paragraph", text: "b" }]],
    ["numbers are not kept", "3. three\n4) four", [{ kind: "list", ordered: true, items: ["three", "four"] }]],
    ["a bullet then a numbered list", "- a\n1. b", [
      { kind: "list", ordered: false, items: ["a"] },
      { kind: "list", ordered: true, items: ["b"] },
    ]],
    ["an indented marker is no item", "- a\n  - b", [
      { kind: "list", ordered: false, items: ["a"] },
      { kind: "paragraph", text: "- b" },
    ]],
    ["CR LF and CR are line ends", "a\r\nb\rc\r\n\r\nd", [
      { kind: "paragraph", text: "a\nb\nc" },
      { kind: "paragraph", text: "d" },
    ]],
    ["blank text gives nothing", "  \n\n\t", []],
  ];
  it.each(cases)("%s", (_name, source, expected) => {
    expect(parseBlocks(source)).toEqual(expected);
  });
});

describe("inline", () => {
  const cases: [string, unknown[]][] = [
    ["foo_bar_baz", [
      { kind: "text", text: "foo" },
      { kind: "italic", children: [{ kind: "text", text: "bar" }] },
      { kind: "text", text: "baz" },
    ]],
    ["**word", [{ kind: "text", text: "**word" }]],
    ["**bold *it***", [{ kind: "bold", children: [{ kind: "text", text: "bold *it" }] }, { kind: "text", text: "*" }]],
    ["**a _b_**", [{
      kind: "bold",
      children: [{ kind: "text", text: "a " }, { kind: "italic", children: [{ kind: "text", text: "b" }] }],
    }]],
    ["`a*b*`", [{ kind: "code", text: "a*b*" }]],
    ["[x](javascript:alert(1))", [{ kind: "text", text: "[x](javascript:alert(1))" }]],
    ["[mail](mailto:dev@example.com)", [
      { kind: "link", href: "mailto:dev@example.com", children: [{ kind: "text", text: "mail" }] },
    ]],
    ["[rel](/etc/passwd)", [{ kind: "text", text: "[rel](/etc/passwd)" }]],
    ["see https://example.org/a.", [
      { kind: "text", text: "see " },
      { kind: "link", href: "https://example.org/a.", children: [{ kind: "text", text: "https://example.org/a." }] },
    ]],
    ["(HTTP://Example.org)", [
      { kind: "text", text: "(" },
      { kind: "link", href: "HTTP://Example.org", children: [{ kind: "text", text: "HTTP://Example.org" }] },
      { kind: "text", text: ")" },
    ]],
    ["mailto:dev@example.com alone", [{ kind: "text", text: "mailto:dev@example.com alone" }]],
  ];
  it.each(cases)("%s", (source, expected) => {
    expect(parseInline(source)).toEqual(expected);
  });

  it.each([
    ["https://example.org", true],
    ["http://127.0.0.1:5173/x", true],
    ["mailto:a@b.c", true],
    ["javascript:alert(1)", false],
    ["JAVASCRIPT:alert(1)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["file:///etc/passwd", false],
    ["/relative", false],
    ["", false],
  ])("isSafeUrl(%s) is %s", (url, expected) => {
    expect(isSafeUrl(url)).toBe(expected);
  });
});

describe("rendering", () => {
  it.each([
    ["script tag", "<script>alert(1)</script>", "<div class=\"md\"><p>&lt;script&gt;alert(1)&lt;/script&gt;</p></div>"],
    ["event handler", '<img src=x onerror="alert(1)">', '<div class="md"><p>&lt;img src=x onerror="alert(1)"&gt;</p></div>'],
    ["javascript link", "[click](javascript:alert(1))", '<div class="md"><p>[click](javascript:alert(1))</p></div>'],
    ["quote in a link target", '[x](https://a.org/"onmouseover="alert(1))',
      '<div class="md"><p><a href="https://a.org/&quot;onmouseover=&quot;alert(1" target="_blank" rel="noreferrer noopener">x</a>)</p></div>'],
    ["markup in code", "```html\n<b onclick=x>hi</b>\n```",
      '<div class="md"><pre class="md-code lang-html"><code>&lt;b onclick=x&gt;hi&lt;/b&gt;</code></pre></div>'],
    ["lists and a rule", "- a\n- **b**\n---\n1. c",
      '<div class="md"><ul><li>a</li><li><strong>b</strong></li></ul><hr class="md-hr"><ol><li>c</li></ol></div>'],
    ["heading with inline code", "## Run `npm test`", '<div class="md"><h2>Run <code>npm test</code></h2></div>'],
  ])("%s", (_name, source, expected) => {
    expect(renderHtml(source)).toBe(expected);
  });

  it("never creates script or handler attributes from message text", () => {
    const host = document.createElement("div");
    render(<Markdown source={"<svg onload=alert(1)>\n# <iframe src=javascript:alert(1)>\n[a](https://x.org) _<b>_"} />, host);
    expect(host.querySelectorAll("script, svg, iframe, img, b").length).toBe(0);
    for (const element of host.querySelectorAll("*")) {
      for (const attribute of element.getAttributeNames()) expect(["class", "href", "target", "rel"]).toContain(attribute);
    }
  });

  it.each([
    ["nested marks", "**_".repeat(2000) + "x" + "_**".repeat(2000)],
    ["unclosed brackets", "[".repeat(200000)],
    ["labels without targets", "[a]".repeat(100000) + ")"],
    ["unclosed emphasis", "*a _b ".repeat(50000)],
    ["almost-addresses", "http:/ ".repeat(50000)],
  ])("ends on %s", (_name, source) => {
    expect(parseInline(source).length).toBeGreaterThan(0);
  });
});
