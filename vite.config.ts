import { defineConfig, type Plugin } from "vite";

/**
 * The root's code is loaded with import() while the settings load (web/app/bootstrap.tsx).
 * This names it and the chunks it needs in the page's head, so they are fetched while the
 * page is parsed instead of after the first script has run; their stylesheet comes with
 * the page's own.
 */
function fetchWithPage(moduleFile: string): Plugin {
  return {
    name: "orbelin-fetch-with-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return;
        const chunks = new Map<string, { imports: string[]; css: string[]; isEntry: boolean }>();
        for (const out of Object.values(bundle)) {
          if (out.type !== "chunk") continue;
          chunks.set(out.fileName, {
            imports: out.imports,
            css: [...(out.viteMetadata?.importedCss ?? [])],
            isEntry: out.isEntry,
          });
        }
        const start = Object.values(bundle).find(
          (out) => out.type === "chunk" && out.facadeModuleId?.endsWith(moduleFile),
        );
        if (!start) throw new Error(`no chunk for ${moduleFile}`);
        const scripts: string[] = [];
        const styles: string[] = [];
        const visit = (file: string) => {
          const chunk = chunks.get(file);
          if (!chunk || chunk.isEntry || scripts.includes(file)) return;
          scripts.push(file);
          for (const css of chunk.css) if (!styles.includes(css)) styles.push(css);
          chunk.imports.forEach(visit);
        };
        visit(start.fileName);
        return [
          ...scripts.map((file) => ({
            tag: "link",
            attrs: { rel: "modulepreload", href: `/${file}`, crossorigin: true },
            injectTo: "head" as const,
          })),
          ...styles.map((file) => ({
            tag: "link",
            attrs: { rel: "stylesheet", href: `/${file}`, crossorigin: true },
            injectTo: "head" as const,
          })),
        ];
      },
    },
  };
}

// The page is served from the program's embedded asset table at app://localhost/,
// so every reference is relative to the root and the output is a flat dist folder.
export default defineConfig({
  root: "web",
  base: "/",
  publicDir: "public",
  plugins: [fetchWithPage("/web/app/renderRoot.tsx")],
  build: {
    outDir: process.env.ORBELIN_WEB_OUT ?? "../web-dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  oxc: { jsx: { runtime: "automatic" } },
});
