{ A consumer: the mean of every channel over a number of blocks.
    mean_consumer STREAM [BLOCKS]
  Start it before the producer: a reader sees only what is written after
  it opened. The channel count and names come from the parameter block. }
program mean_consumer;

uses
  tolvane;

const
  QuietMs = 10000;

var
  r: Pointer;
  params: PADParams;
  block: TDataArray;
  sums: array[0..MAXITEMS - 1] of Int64;
  counts: array[0..MAXITEMS - 1] of Int64;
  blocks, b, i, n, used, code: Integer;

begin
  if (ParamCount < 1) or (ParamCount > 2) then
  begin
    WriteLn(StdErr, 'usage: mean_consumer STREAM [BLOCKS]');
    Halt(2);
  end;
  blocks := 200;
  code := 0;
  if ParamCount = 2 then
    Val(ParamStr(2), blocks, code);
  if (code <> 0) or (blocks < 1) then
  begin
    WriteLn(StdErr, 'mean_consumer: BLOCKS must be a positive number');
    Halt(2);
  end;

  r := kx_OpenRead(PAnsiChar(AnsiString(ParamStr(1))));
  if r = nil then
  begin
    WriteLn(StdErr, 'mean_consumer: ', kx_LastError);
    Halt(1);
  end;
  if kx_TailIs(r) < 0 then
  begin
    WriteLn(StdErr, 'mean_consumer: all eight reader slots of the stream are taken');
    Halt(1);
  end;
  WriteLn('waiting for ', blocks, ' blocks on ', ParamStr(1));
  Flush(Output);

  FillChar(sums, SizeOf(sums), 0);
  FillChar(counts, SizeOf(counts), 0);
  params := kx_GetParamPtr(kx_HandleIs(r));
  used := 1;
  for b := 1 to blocks do
  begin
    if kx_WaitForData(r, QuietMs) = 0 then
    begin
      WriteLn(StdErr, 'mean_consumer: no block for ', QuietMs div 1000, ' s after ', b - 1);
      Halt(1);
    end;
    if kx_Read(r, @block) <> SizeOf(block) then
      Continue;   { not a TDataArray: another producer's record }
    { The block was published after the parameter block: read it now. }
    used := params^.UsedChanNumber;
    if (used < 1) or (used > MAXITEMS) then
      used := 1;
    n := block.NItems;
    if (n < 0) or (n > MAXITEMS) then
      n := 0;   { a damaged block: take none of its samples }
    for i := 0 to n - 1 do
    begin
      Inc(sums[i mod used], block.Buf[i]);
      Inc(counts[i mod used]);
    end;
  end;
  for i := 0 to used - 1 do
    if counts[i] > 0 then
      WriteLn('channel ', i + 1, ' (', ParLabelToString(params^.Labels[i]), '): mean ',
        sums[i] / counts[i]:0:2, ' over ', counts[i], ' samples');
  if kx_LostRecords(r) > 0 then
    WriteLn('lost ', kx_LostRecords(r), ' blocks: the producer lapped this reader');
  kx_CloseRead(r);
end.
