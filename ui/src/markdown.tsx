import type { ComponentChild } from "preact";

// A restricted Markdown: the message's characters only ever become element
// text; the one attribute that takes message text is a link's address, and
// only after isSafeUrl has admitted it.

export type Block =
  | { kind: "code"; language: string | null; body: string }
  | { kind: "heading"; level: 1 | 2 | 3; text: string }
  | { kind: "rule" }
  | { kind: "list"; ordered: boolean; items: string[] }
  | { kind: "paragraph"; text: string };

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "bold"; children: Inline[] }
  | { kind: "italic"; children: Inline[] }
  | { kind: "link"; href: string; children: Inline[] };

const FENCE_OPEN = /^```([A-Za-z0-9_+-]*)\s*$/;
const FENCE_CLOSE = /^```\s*$/;
const HEADING = /^(#{1,3})\s+([\s\S]*)$/;
const RULE = /^-{3,}\s*$/;
const BULLET = /^[-*]\s+([\s\S]*)$/;
const NUMBERED = /^\d+[.)]\s+([\s\S]*)$/;

function listItem(line: string): { ordered: boolean; text: string } | null {
  const bullet = BULLET.exec(line);
  if (bullet) return { ordered: false, text: bullet[1] };
  const numbered = NUMBERED.exec(line);
  if (numbered) return { ordered: true, text: numbered[1] };
  return null;
}

const isBlank = (line: string) => line.trim() === "";

function endsParagraph(line: string): boolean {
  return isBlank(line) || line.startsWith("```") || HEADING.test(line) || RULE.test(line) || listItem(line) !== null;
}

export function parseBlocks(source: string | null | undefined): Block[] {
  const lines = (source ?? "").replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE_CLOSE.test(lines[i])) body.push(lines[i++]);
      i++; // the closing fence, or past the end
      blocks.push({ kind: "code", language: fence[1] || null, body: body.join("\n") });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1].length as 1 | 2 | 3, text: heading[2].trim() });
      i++;
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ kind: "rule" });
      i++;
      continue;
    }
    const first = listItem(line);
    if (first) {
      const items = [first.text];
      i++;
      while (i < lines.length) {
        const next = listItem(lines[i]);
        if (!next || next.ordered !== first.ordered) break;
        items.push(next.text);
        i++;
      }
      blocks.push({ kind: "list", ordered: first.ordered, items });
      continue;
    }
    if (isBlank(line)) {
      i++;
      continue;
    }
    const paragraph = [line];
    i++;
    while (i < lines.length && !endsParagraph(lines[i])) paragraph.push(lines[i++]);
    const text = paragraph.join("\n").trim();
    if (text) blocks.push({ kind: "paragraph", text });
  }
  return blocks;
}

export function isSafeUrl(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:";
}

const BARE_ADDRESS = /https?:\/\/[^\s<>)"']+/iy;

// indexOf that remembers its last answer per needle: a later search from a
// point before that answer finds the same one, which keeps a long run of
// unclosed marks ("[[[[...") linear instead of quadratic.
function makeFinder(text: string) {
  const memo = new Map<string, { from: number; at: number }>();
  return (needle: string, from: number): number => {
    const known = memo.get(needle);
    if (known && known.from <= from && (known.at === -1 || from <= known.at)) return known.at;
    const at = text.indexOf(needle, from);
    memo.set(needle, { from, at });
    return at;
  };
}

export function parseInline(text: string): Inline[] {
  const find = makeFinder(text);
  const tokens: Inline[] = [];
  let plain = "";
  const push = (token: Inline) => {
    if (plain) tokens.push({ kind: "text", text: plain });
    plain = "";
    tokens.push(token);
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === "`") {
      const close = find("`", i + 1);
      if (close !== -1) {
        push({ kind: "code", text: text.slice(i + 1, close) });
        i = close + 1;
        continue;
      }
    }
    if (text.startsWith("**", i)) {
      const close = find("**", i + 2);
      if (close !== -1) {
        push({ kind: "bold", children: parseInline(text.slice(i + 2, close)) });
        i = close + 2;
        continue;
      }
    }
    if ((ch === "*" || ch === "_") && text[i + 1] !== ch) {
      const close = find(ch, i + 1);
      if (close !== -1 && text[close + 1] !== ch) {
        push({ kind: "italic", children: parseInline(text.slice(i + 1, close)) });
        i = close + 1;
        continue;
      }
    }
    if (ch === "[") {
      const labelEnd = find("]", i + 1);
      if (labelEnd !== -1 && text[labelEnd + 1] === "(") {
        const targetEnd = find(")", labelEnd + 2);
        if (targetEnd !== -1) {
          const href = text.slice(labelEnd + 2, targetEnd).trim();
          if (isSafeUrl(href)) {
            push({ kind: "link", href, children: parseInline(text.slice(i + 1, labelEnd)) });
            i = targetEnd + 1;
            continue;
          }
        }
      }
    }
    if (ch === "h" || ch === "H") {
      BARE_ADDRESS.lastIndex = i;
      const bare = BARE_ADDRESS.exec(text);
      if (bare && isSafeUrl(bare[0])) {
        push({ kind: "link", href: bare[0], children: [{ kind: "text", text: bare[0] }] });
        i += bare[0].length;
        continue;
      }
    }
    plain += ch;
    i++;
  }
  if (plain) tokens.push({ kind: "text", text: plain });
  return tokens;
}

function renderInline(tokens: Inline[]): ComponentChild[] {
  return tokens.map((token) => {
    switch (token.kind) {
      case "text":
        return token.text;
      case "code":
        return <code>{token.text}</code>;
      case "bold":
        return <strong>{renderInline(token.children)}</strong>;
      case "italic":
        return <em>{renderInline(token.children)}</em>;
      case "link":
        return (
          <a href={token.href} target="_blank" rel="noreferrer noopener">
            {renderInline(token.children)}
          </a>
        );
    }
  });
}

function renderBlock(block: Block): ComponentChild {
  switch (block.kind) {
    case "code":
      return (
        <pre class={block.language ? `md-code lang-${block.language}` : "md-code"}>
          <code>{block.body}</code>
        </pre>
      );
    case "heading": {
      const Heading = `h${block.level}` as "h1" | "h2" | "h3";
      return <Heading>{renderInline(parseInline(block.text))}</Heading>;
    }
    case "rule":
      return <hr class="md-hr" />;
    case "list": {
      const items = block.items.map((item) => <li>{renderInline(parseInline(item))}</li>);
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case "paragraph":
      return <p>{renderInline(parseInline(block.text))}</p>;
  }
}

export function Markdown({ source }: { source: string | null | undefined }) {
  return <div class="md">{parseBlocks(source).map(renderBlock)}</div>;
}
